#include "client/service_client.hpp"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "client/rest/traceparent.hpp"
#include "platform/tracing.hpp"

namespace kivo::client {
namespace {

constexpr const char* kDefaultVcsUrl = "https://vcs.kivo.invalid";

// Channel arguments:
// - reconnect promptly after a failure (first backoff 100 ms, at most 1 s) so the client's own
//   retries are not stuck behind gRPC's default backoff (1 s, growing to 2 min). The minimum
//   backoff is left alone: gRPC also uses it as the minimum connect timeout (20 s by default),
//   and a small one cuts every attempt short on a slow link, which then never connects;
// - keep-alive pings while calls are open (ChannelSettings), with no cap on pings between data
//   frames, so a call waiting on a quiet connection still notices a vanished peer;
// - gRPC's own retries off (the call frame retries); requests gzip-compressed by default (set
//   once here rather than on each call's context, where it costs a metadata entry per call);
//   replies accepted uncompressed or gzip only; at most 4 MiB per reply;
// - no channelz bookkeeping (per-call counters and clock reads nothing here reads).
grpc::ChannelArguments channel_arguments(const ChannelSettings& settings) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(settings.keepalive_time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(settings.keepalive_timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
              (1 << GRPC_COMPRESS_NONE) | (1 << GRPC_COMPRESS_GZIP));
  args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  args.SetMaxReceiveMessageSize(kMaxReplyBytes);
  args.SetMaxSendMessageSize(-1);
  return args;
}

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

// Adds every PEM certificate of the file at `path` to `roots` (other PEM blocks, such as the
// revocation lists of a hashed directory, are skipped); false when the file holds none.
bool add_certificates(const std::filesystem::path& path, std::string& roots, std::set<std::string>& seen) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  bool found = false;
  for (std::size_t begin = text.find(kBeginCertificate); begin != std::string::npos;
       begin = text.find(kBeginCertificate, begin + 1)) {
    auto end = text.find(kEndCertificate, begin);
    if (end == std::string::npos) break;
    std::string block = text.substr(begin, end + kEndCertificate.size() - begin);
    found = true;
    // A hashed directory names each certificate twice (the file and its hash link).
    if (seen.insert(block).second) roots += block + "\n";
  }
  return found;
}

void report_unloadable(const std::string& path) {
  using platform::tracing::Level;
  KIVO_EVENT(Level::Warn, "kivo_sdk::client", "no root certificate could be loaded from a trust path",
             {"path", path});
}

// The certificates of the places OpenSSL's environment variables name: the bundle file of
// SSL_CERT_FILE and every file of the directories listed (':'-separated) in SSL_CERT_DIR.
std::string roots_from_environment() {
  std::string roots;
  std::set<std::string> seen;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (!add_certificates(file, roots, seen)) report_unloadable(file);
  }
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs && *dirs) {
    std::string_view list(dirs);
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string dir(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
      if (dir.empty()) continue;
      std::error_code ec;
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file(ec)) files.push_back(entry.path());  // follows the hash links
      }
      std::sort(files.begin(), files.end());
      bool any = false;
      for (const auto& f : files) any = add_certificates(f, roots, seen) || any;
      if (!any) report_unloadable(dir);
    }
  }
  return roots;
}

// The system's trusted roots: those named by SSL_CERT_FILE and SSL_CERT_DIR when they give any,
// else the distribution's bundle.
platform::Expected<std::string, TransportError> load_system_roots() {
  if (std::string roots = roots_from_environment(); !roots.empty()) return roots;
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/ssl/cert.pem"}) {
    std::string roots;
    std::set<std::string> seen;
    if (add_certificates(path, roots, seen)) return roots;
  }
  return platform::Unexpected(TransportError{"no trusted root certificates could be loaded"});
}

}  // namespace

std::string client_user_agent() {
#if defined(__clang__)
  return "kivo-client/0.0.0 (clang " __clang_version__ ")";
#elif defined(__GNUC__)
  return "kivo-client/0.0.0 (g++ " __VERSION__ ")";
#else
  return "kivo-client/0.0.0";
#endif
}

ServiceClientBuilder& ServiceClientBuilder::api_base_url(std::string url) {
  api_base_url_ = std::move(url);
  return *this;
}
ServiceClientBuilder& ServiceClientBuilder::user_agent(std::string ua) {
  user_agent_ = std::move(ua);
  return *this;
}
ServiceClientBuilder& ServiceClientBuilder::api_key(SecretText key) {
  api_key_ = std::move(key);
  return *this;
}
ServiceClientBuilder& ServiceClientBuilder::vcs_url(std::string url) {
  vcs_url_ = std::move(url);
  return *this;
}
ServiceClientBuilder& ServiceClientBuilder::retry_config(RetryConfig config) {
  retry_config_ = config;
  return *this;
}
ServiceClientBuilder& ServiceClientBuilder::http_client(std::shared_ptr<rest::HttpClient> client) {
  http_client_ = std::move(client);
  return *this;
}
ServiceClientBuilder& ServiceClientBuilder::channel_settings(ChannelSettings settings) {
  channel_settings_ = settings;
  return *this;
}

namespace {

// The distribution builds Abseil with its debug checks, so every absl::Mutex that gRPC takes
// (a few dozen per call) also records the lock order in a global graph, looking for cycles:
// about 4 % of a small call's client CPU. gRPC's own builds never do this; it is switched off
// once, process-wide, before the first channel. (Only users of the system's Abseil see it.)
void skip_lock_order_checks() {
  [[maybe_unused]] static const bool done = [] {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    return true;
  }();
}

}  // namespace

platform::Expected<std::shared_ptr<ServiceClient>, TransportError> ServiceClientBuilder::build() {
  skip_lock_order_checks();
  ApiConfiguration config;
  if (api_base_url_) config.base_path = std::move(*api_base_url_);
  config.user_agent = user_agent_ ? std::move(*user_agent_) : client_user_agent();
  if (http_client_) config.client = std::move(http_client_);
  if (api_key_) config.bearer_access_token = std::move(*api_key_);

  auto endpoint = channel_target(vcs_url_ ? *vcs_url_ : std::string(kDefaultVcsUrl));
  if (!endpoint) return platform::Unexpected(endpoint.error());
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (endpoint->tls) {
    auto roots = load_system_roots();
    if (!roots) return platform::Unexpected(roots.error());
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(*roots);
    creds = grpc::SslCredentials(options);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  const std::string& target = endpoint->target;
  auto channel = grpc::CreateCustomChannel(target, creds, channel_arguments(channel_settings_));
  RetryConfig retry = retry_config_ ? *retry_config_ : RetryConfig{};
  return std::shared_ptr<ServiceClient>(new ServiceClient(std::move(channel), std::move(config), retry));
}

platform::Expected<std::shared_ptr<ServiceClient>, TransportError> ServiceClient::create(
    std::string api_key, const std::string& api_base_url, const std::string& vcs_url) {
  ServiceClientBuilder builder;
  builder.api_key(SecretText(std::move(api_key))).api_base_url(api_base_url + "/v1").vcs_url(vcs_url);
  builder.http_client(rest::HttpClient::make({std::make_shared<rest::TraceparentMiddleware>()}));
  return builder.build();
}

AuthInterceptor AuthInterceptor::from_api_key(const std::optional<SecretText>& api_key) {
  if (!api_key) return AuthInterceptor(std::make_shared<SecretText>());
  std::string_view key = api_key->expose();
  for (unsigned char c : key) {
    if (c < 0x20 || c > 0x7E) return AuthInterceptor(std::make_shared<SecretText>());
  }
  std::string value;
  value.reserve(7 + key.size());
  value += "Bearer ";
  value += key;
  return AuthInterceptor(std::make_shared<SecretText>(std::move(value)));  // wipes `value`
}

void AuthInterceptor::apply(grpc::ClientContext& ctx) const {
  std::string value(value_->expose());
  ctx.AddMetadata("authorization", value);
  SecretText::wipe(value.data(), value.size());
}

void VcsStub::prepare(grpc::ClientContext& ctx) const {
  // Compression: the channel's default (channel_arguments).
  auth_.apply(ctx);
}

}  // namespace kivo::client
