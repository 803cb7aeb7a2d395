#pragma once
// Request and reply bodies of the API that are not stored records, with their JSON keys.

#include <string>
#include <tuple>

#include "internal/models/field.hpp"

namespace quorvane::api {

struct LoginRequest {
    std::string Username;
    std::string Password;  // clear text as typed; never logged or stored
};

struct LoginResponse {
    std::string Token;
};

struct TestConnectionRequest {
    std::string Address;
    int64_t Port = 0;
    bool TLSEnabled = false;
    bool HTTP2Enabled = false;
};

struct TestConnectionResponse {
    bool Success = false;
    std::string Logs;  // lines, each ending in "\n"
};

}  // namespace quorvane::api

namespace quorvane::models {

template <>
struct Table<api::LoginRequest> {
    using R = api::LoginRequest;
    static constexpr auto fields =
        std::make_tuple(field("username", &R::Username), field("password", &R::Password));
};

template <>
struct Table<api::LoginResponse> {
    using R = api::LoginResponse;
    static constexpr auto fields = std::make_tuple(field("token", &R::Token));
};

template <>
struct Table<api::TestConnectionRequest> {
    using R = api::TestConnectionRequest;
    static constexpr auto fields = std::make_tuple(
        field("address", &R::Address), field("port", &R::Port),
        field("tls_enabled", &R::TLSEnabled), field("http2_enabled", &R::HTTP2Enabled));
};

template <>
struct Table<api::TestConnectionResponse> {
    using R = api::TestConnectionResponse;
    static constexpr auto fields =
        std::make_tuple(field("success", &R::Success), field("logs", &R::Logs));
};

}  // namespace quorvane::models
