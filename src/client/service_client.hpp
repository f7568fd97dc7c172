// One organisation's connection to the service: the REST configuration, one lazily connected
// gRPC channel, and the retry settings; plus the per-call stub that carries the authorization.
//
// `ServiceClient` is built once per configured organisation (nothing touches the network until
// the first call) and is read-only afterwards, shared by every repository of the organisation:
// each `VcsClient` holds a handle on the same channel, so all repositories share one HTTP/2
// connection. `VcsStub` is cloned for every attempt of every call; cloning copies handles only.
// Thread-safe: nothing here changes after construction.
//
// The API key lives only in `SecretText`; the authorization value ("Bearer " + key) is built
// once per `VcsClient`, kept in the same type, and never logged or put into an error text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/endpoint.hpp"
#include "client/rest/configuration.hpp"
#include "client/retry.hpp"
#include "platform/expected.hpp"
#include "platform/secret.hpp"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace kivo::client {

// The type that holds the API key and values made from it: zeroed when dropped, never printed.
using SecretText = platform::SecretString;

// Everything the REST calls need (client/rest/configuration.hpp). Copying copies the texts and
// shares the HTTP client.
using ApiConfiguration = rest::ApiConfiguration;

// The client library's own user agent: name and version, then the toolchain that built it.
std::string client_user_agent();

// How the gRPC channel watches a connection that carries calls: after `keepalive_time` without
// a ping it sends one, and a ping not answered within `keepalive_timeout` closes the connection,
// failing its calls with status 14 (so a peer that vanished without a FIN is retried instead of
// awaited forever). Pings are sent only while calls are open. The defaults are what gRPC's
// default server policy accepts (no ping more often than every 5 minutes, none without calls);
// tests shorten them.
struct ChannelSettings {
  std::chrono::milliseconds keepalive_time{std::chrono::minutes(5)};
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(20)};
};

class ServiceClient;

class ServiceClientBuilder {
 public:
  ServiceClientBuilder& api_base_url(std::string url);
  ServiceClientBuilder& user_agent(std::string ua);
  ServiceClientBuilder& api_key(SecretText key);
  ServiceClientBuilder& vcs_url(std::string url);
  ServiceClientBuilder& retry_config(RetryConfig config);
  // Replaces any earlier HTTP client.
  ServiceClientBuilder& http_client(std::shared_ptr<rest::HttpClient> client);
  ServiceClientBuilder& channel_settings(ChannelSettings settings);

  // Consumes the builder's settings.
  platform::Expected<std::shared_ptr<ServiceClient>, TransportError> build();

 private:
  std::optional<std::string> api_base_url_;
  std::optional<std::string> user_agent_;
  std::optional<SecretText> api_key_;
  std::optional<std::string> vcs_url_;
  std::optional<RetryConfig> retry_config_;
  std::shared_ptr<rest::HttpClient> http_client_;
  ChannelSettings channel_settings_;
};

class ServiceClient {
 public:
  // The organisation's client: REST base = api_base_url + "/v1" (appended unchanged) with its own
  // HTTP client whose only middleware is the trace-context one, the channel to vcs_url (plain
  // for any scheme but https), default retry settings.
  // The key is taken over: the source string is wiped.
  static platform::Expected<std::shared_ptr<ServiceClient>, TransportError> create(
      std::string api_key, const std::string& api_base_url, const std::string& vcs_url);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const ApiConfiguration& config() const { return config_; }
  const RetryConfig& retry_config() const { return retry_config_; }

 private:
  friend class ServiceClientBuilder;
  ServiceClient(std::shared_ptr<grpc::Channel> channel, ApiConfiguration config, RetryConfig retry)
      : channel_(std::move(channel)), config_(std::move(config)), retry_config_(retry) {}

  std::shared_ptr<grpc::Channel> channel_;
  ApiConfiguration config_;
  RetryConfig retry_config_;
};

// Puts the "authorization" entry on every outgoing request, replacing any earlier one; the
// entry is sent even when the value is empty.
class AuthInterceptor {
 public:
  // "Bearer " + key when every byte of it lies in 0x20..0x7E; otherwise (or without a key) the
  // empty value. gRPC aborts the process on a header byte outside that range, so such a key is
  // never sent.
  static AuthInterceptor from_api_key(const std::optional<SecretText>& api_key);

  void apply(grpc::ClientContext& ctx) const;
  bool empty() const { return value_->empty(); }
  // The value sent (tests only; it holds the key).
  const SecretText& value_for_tests() const { return *value_; }

 private:
  explicit AuthInterceptor(std::shared_ptr<const SecretText> value) : value_(std::move(value)) {}
  std::shared_ptr<const SecretText> value_;
};

// What an attempt sends through: the channel handle and the authorization. Requests are
// gzip-compressed; replies are accepted gzip-compressed or plain, up to 4 MiB each.
class VcsStub {
 public:
  VcsStub(std::shared_ptr<grpc::Channel> channel, AuthInterceptor auth)
      : channel_(std::move(channel)), auth_(std::move(auth)) {}

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // Sets the per-call options on a fresh context: the authorization (requests are compressed by
  // the channel's default, set where ServiceClientBuilder makes the channel).
  void prepare(grpc::ClientContext& ctx) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  AuthInterceptor auth_;
};

// The largest reply message the client accepts.
inline constexpr int kMaxReplyBytes = 4 * 1024 * 1024;

}  // namespace kivo::client
