# The HTTP peers of the HTTP and memory benchmarks; sourced after lib.sh, uses WORKERS,
# PROXY_CORES and BACKEND_CORES.
#
# start_http_backend   nginx serving /100b and /64k over HTTP/1.1 (BACKEND) and HTTPS with h2
#                      (BACKEND_TLS), stub_status at STATUS/status
# start_http_proxies   Quorvane, HAProxy and nginx, each with a plain HTTP/1.1 listener
#                      (PLAIN[target]) and an HTTPS one with h2 (SECURE[target]), all with a new
#                      backend connection per request, or with REUSE=1 all reusing backend
#                      connections (QUORVANE_BACKEND_KEEPALIVE=on, HAProxy http-reuse always,
#                      nginx upstream keepalive); PLAIN[direct] and SECURE[direct] are the
#                      backend's own; PROXY_PID[target] the process to measure

start_http_backend() {
  make_cert "$WORK/tls"
  TLS="$WORK/tls"
  mkdir -p "$WORK/www"
  chmod 711 "$WORK"  # nginx's unprivileged workers read the files
  chmod 755 "$WORK/www"
  head -c 100 /dev/zero | tr '\0' 'a' >"$WORK/www/100b"
  head -c 65536 /dev/zero | tr '\0' 'b' >"$WORK/www/64k"
  BACKEND=$(free_port); BACKEND_TLS=$(free_port); STATUS=$(free_port)
  start_nginx "$WORK/backend" "$BACKEND_CORES" 4 "http {
    $(nginx_http_paths "$WORK/backend")
    gzip off; keepalive_requests 1000000;
    server { listen 127.0.0.1:$BACKEND reuseport backlog=4096; root $WORK/www; }
    server { listen 127.0.0.1:$BACKEND_TLS ssl http2 reuseport backlog=4096; root $WORK/www;
             ssl_certificate $TLS/cert.pem; ssl_certificate_key $TLS/key.pem; }
    server { listen 127.0.0.1:$STATUS; location = /status { stub_status; } }
  }"
  BACKEND_PID=$LAST_PID
  wait_port "$STATUS"
}

start_http_proxies() {
  declare -gA PLAIN SECURE PROXY_PID QUORVANE_API QUORVANE_TOKEN  # the last two: per build
  local target
  for target in quorvane haproxy nginx; do
    PLAIN[$target]=$(free_port)
    SECURE[$target]=$(free_port)
  done
  PLAIN[direct]=$BACKEND
  SECURE[direct]=$BACKEND_TLS

  start_quorvane "$PROXY_CORES"
  PROXY_PID[quorvane]=$QUORVANE_PID
  QUORVANE_API[quorvane]=$API_PORT QUORVANE_TOKEN[quorvane]=$TOKEN
  add_lb "$(lb_json bench-http http "${PLAIN[quorvane]}" "$BACKEND")"
  add_lb "$(lb_json bench-https http "${SECURE[quorvane]}" "$BACKEND" '"ssl_enabled":true')"
  if [ -n "${BASE_BIN:-}" ]; then  # an earlier build, to measure a change in the same run
    PLAIN[base]=$(free_port); SECURE[base]=$(free_port)
    QUORVANE_BIN="$BASE_BIN" WORK="$WORK/base" start_quorvane "$PROXY_CORES"
    PROXY_PID[base]=$QUORVANE_PID
    QUORVANE_API[base]=$API_PORT QUORVANE_TOKEN[base]=$TOKEN
    add_lb "$(lb_json bench-http http "${PLAIN[base]}" "$BACKEND")"
    add_lb "$(lb_json bench-https http "${SECURE[base]}" "$BACKEND" '"ssl_enabled":true')"
  fi

  cat >"$WORK/haproxy.cfg" <<CONF
global
  nbthread $WORKERS
  maxconn 9000
defaults
  mode http
  timeout connect 5s
  timeout client 5m
  timeout server 5m
  option forwardfor
frontend front
  bind 127.0.0.1:${PLAIN[haproxy]}
  bind 127.0.0.1:${SECURE[haproxy]} ssl crt $TLS/both.pem alpn h2,http/1.1
  http-request set-header X-Real-IP %[src]
  default_backend static
backend static
$(if [ -z "${REUSE:-}" ]; then printf '  option http-server-close\n  http-reuse never'; else printf '  http-reuse always'; fi)
  server backend 127.0.0.1:$BACKEND
CONF
  spawn "$PROXY_CORES" "$WORK/haproxy.log" haproxy -db -f "$WORK/haproxy.cfg"
  PROXY_PID[haproxy]=$LAST_PID

  start_nginx "$WORK/nginx" "$PROXY_CORES" "$WORKERS" "http {
    $(nginx_http_paths "$WORK/nginx")
    upstream backend { server 127.0.0.1:$BACKEND; ${REUSE:+keepalive 100;} }
    keepalive_requests 1000000; keepalive_timeout 5m; http2_idle_timeout 5m;
    server {
      listen 127.0.0.1:${PLAIN[nginx]} reuseport backlog=4096;
      listen 127.0.0.1:${SECURE[nginx]} ssl http2 reuseport backlog=4096;
      ssl_certificate $TLS/cert.pem; ssl_certificate_key $TLS/key.pem;
      location / {
        proxy_pass http://backend;
        proxy_http_version 1.1;
        ${REUSE:+proxy_set_header Connection \"\";}
        proxy_set_header X-Real-IP \$remote_addr;
        proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      }
    }
  }"
  PROXY_PID[nginx]=$LAST_PID

  for target in quorvane haproxy nginx ${BASE_BIN:+base}; do
    wait_port "${PLAIN[$target]}"
    wait_port "${SECURE[$target]}"
  done
}
