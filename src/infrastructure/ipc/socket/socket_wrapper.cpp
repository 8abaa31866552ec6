#include "infrastructure/ipc/socket/socket_wrapper.h"

#include <algorithm>
#include <asio.hpp>
#include <cctype>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/logger.h"
#include "base/sprintf.h"

namespace lxu {
namespace {

using std::chrono::milliseconds;
using Socket = asio::generic::stream_protocol::socket;
using Endpoint = asio::generic::stream_protocol::endpoint;

// The bytes of one read into a zero-filled buffer of kReplyBufferSize bytes.
struct Reply {
  std::vector<char> buffer;
  std::size_t n = 0;
};

// Runs `io` until its pending operation has completed (`done`) or `limit` has passed. When the
// limit passes, `cancel` aborts the operation and the loop runs on until its handler has seen that,
// so no handler outlives the caller's frame. Returns true when the limit passed.
template <class Cancel>
bool RunFor(asio::io_context& io, const bool& done, std::optional<milliseconds> limit,
            Cancel cancel) {
  io.restart();
  if (!limit) {
    io.run();
    return false;
  }
  io.run_for(*limit);
  if (done) return false;
  cancel();
  io.restart();
  io.run();
  return true;
}

// One connection to the host, alive for one exchange; the socket closes with the object.
class Connection {
 public:
  Connection(std::string network, std::string address)
      : network_(std::move(network)), address_(std::move(address)) {}

  // Connects to every address in turn until one accepts. `limit` bounds the whole attempt.
  Error Dial(std::optional<milliseconds> limit) {
    std::vector<Endpoint> endpoints;
    if (network_ == "tcp") {
      const std::size_t colon = address_.rfind(':');
      if (colon == std::string::npos) return DialError("missing port in address");
      std::string host = address_.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      asio::ip::tcp::resolver resolver(io_);
      asio::error_code ec;
      // No address-configuration filter: "localhost" must give its IPv6 and IPv4 loopback
      // addresses.
      const auto results =
          resolver.resolve(host, address_.substr(colon + 1), asio::ip::tcp::resolver::flags(), ec);
      if (ec) return DialError(ec.message());
      for (const auto& entry : results) endpoints.emplace_back(entry.endpoint());
    } else if (network_ == "unix") {
      try {
        endpoints.emplace_back(asio::local::stream_protocol::endpoint(address_));
      } catch (const std::exception& e) {
        return DialError(e.what());
      }
    } else {
      return DialError("unknown network " + network_);
    }

    bool done = false;
    asio::error_code result;
    asio::async_connect(socket_, endpoints, [&](const asio::error_code& ec, const Endpoint&) {
      result = ec;
      done = true;
    });
    if (RunFor(io_, done, limit, [this] { socket_.close(ignored_); }))
      return DialError("i/o timeout");
    if (result) return DialError(result.message());
    return {};
  }

  // Writes the whole request; whether it went out shows in the read that follows.
  void Write(const std::string& request, milliseconds limit) {
    bool done = false;
    asio::async_write(socket_, asio::buffer(request),
                      [&](const asio::error_code&, std::size_t) { done = true; });
    RunFor(io_, done, limit, [this] { socket_.cancel(ignored_); });
  }

  // Exactly one read of at most kReplyBufferSize bytes. Logs "read timeout: %v" or "read fail: %v".
  Result<Reply> ReadOnce(std::optional<milliseconds> limit) {
    Result<Reply> out;
    out.value.buffer.assign(kReplyBufferSize, '\0');
    bool done = false;
    asio::error_code result;
    socket_.async_read_some(asio::buffer(out.value.buffer),
                            [&](const asio::error_code& ec, std::size_t n) {
                              result = ec;
                              out.value.n = n;
                              done = true;
                            });
    if (RunFor(io_, done, limit, [this] { socket_.cancel(ignored_); })) {
      out.err = Error(Sprintf("read %s %s: i/o timeout", network_, address_));
      Log().Errorf("read timeout: %v", out.err);
    } else if (result) {
      // End of file when the host closed without a reply.
      out.err = Error(Sprintf("read %s %s: %s", network_, address_, result.message()));
      Log().Errorf("read fail: %v", out.err);
    }
    if (!out.ok()) out.value = {};
    return out;
  }

 private:
  Error DialError(std::string_view reason) const {
    return Error(Sprintf("dial %s %s: %s", network_, address_, reason));
  }

  std::string network_;
  std::string address_;
  asio::io_context io_{1};
  Socket socket_{io_};
  asio::error_code ignored_;
};

// One exchange: connect, encode, write, read once, close (the connection closes on every way out).
template <class T>
Result<Reply> Send(const std::string& network, const std::string& address, bool timeout,
                   NotifyMethod method, const T& payload, const SocketTimeouts& limits) {
  const auto bounded = [timeout](milliseconds limit) {
    return timeout ? std::optional(limit) : std::nullopt;
  };
  try {
    Connection connection(network, address);
    if (Error err = connection.Dial(bounded(limits.connect)); !err.ok()) {
      Log().Errorf("dial error: %s", err);
      return {{}, std::move(err)};
    }

    Result<std::string> data = Serialize(payload, {.escape_html = true});
    if (!data.ok()) {
      Log().Errorf("serialize err: %v", data.err);
      data.value.clear();
    }
    Result<std::string> request =
        Serialize(UpdateMessage{method, std::move(data.value)}, {.escape_html = true});
    if (!request.ok()) {
      Log().Errorf("error is %v", request.err);
      return {{}, std::move(request.err)};
    }

    connection.Write(request.value, limits.write);
    return connection.ReadOnce(bounded(limits.read));
  } catch (const std::exception& e) {
    // asio reports resource exhaustion (no descriptors for the event loop) by throwing.
    Error err(Sprintf("dial %s %s: %s", network, address, e.what()));
    Log().Errorf("dial error: %s", err);
    return {{}, std::move(err)};
  }
}

// The reply as a log line shows it: the whole buffer with every NUL byte removed.
std::string ReplyText(const Reply& reply) {
  std::string text(reply.buffer.begin(), reply.buffer.end());
  std::erase(text, '\0');
  return text;
}

Result<UpdateOption> UpdateNotify(const std::string& network, const std::string& address,
                                  NotifyMethod method, bool force, const std::string& version,
                                  const SocketTimeouts& limits, std::string_view send_error,
                                  std::string_view reply_line) {
  const UpdateRequest request{.Version = version, .Force = force};
  Result<Reply> reply = Send(network, address, false, method, request, limits);
  if (!reply.ok()) {
    Log().Errorf(send_error, reply.err);
    return {UpdateOption::Skip, std::move(reply.err)};
  }
  Log().Infof(reply_line, ReplyText(reply.value));
  Result<UpdateReply> decoded =
      ResponseDeserialize<UpdateReply>(reply.value.buffer.data(), reply.value.n);
  if (!decoded.ok()) {
    Log().Errorf("deserialize can update reply error: %v", decoded.err);
    return {UpdateOption::Skip, std::move(decoded.err)};
  }
  return {decoded.value.Option, {}};
}

}  // namespace

socket_wrapper::socket_wrapper(std::string network, std::string address, SocketTimeouts timeouts)
    : network_(std::move(network)), address_(std::move(address)), timeouts_(timeouts) {}

Result<UpdateOption> socket_wrapper::CanUpdateNotify(bool force, const std::string& version) {
  return UpdateNotify(network_, address_, NotifyMethod::CanUpdate, force, version, timeouts_,
                      "send can update error: %v", "send can update reply: %s");
}

void socket_wrapper::CompletedNotify() {
  Result<Reply> reply = Send(network_, address_, true, NotifyMethod::Completed, Empty{}, timeouts_);
  if (!reply.ok()) {
    Log().Errorf("send completed error: %v", reply.err);
    return;
  }
  Log().Infof("send completed reply: %s", ReplyText(reply.value));
}

Result<std::string> socket_wrapper::GetVersion() {
  Result<Reply> reply =
      Send(network_, address_, true, NotifyMethod::GetVersion, Empty{}, timeouts_);
  if (!reply.ok()) {
    Log().Errorf("send get version error: %v", reply.err);
    return {{}, std::move(reply.err)};
  }
  Result<VersionReply> decoded =
      ResponseDeserialize<VersionReply>(reply.value.buffer.data(), reply.value.n);
  if (!decoded.ok()) {
    Log().Errorf("deserialize version reply error: %v", decoded.err);
    return {{}, std::move(decoded.err)};
  }
  Log().Infof("get version reply version is: %s", decoded.value.Version);
  return {std::move(decoded.value.Version), {}};
}

Error socket_wrapper::KeepAlive() {
  Result<Reply> reply = Send(network_, address_, true, NotifyMethod::KeepAlive, Empty{}, timeouts_);
  if (!reply.ok()) {
    Log().Errorf("send keepalive error: %v", reply.err);
    return std::move(reply.err);
  }
  return {};
}

void socket_wrapper::ProgressNotify(const ProgressRequest& request) {
  Result<Reply> reply = Send(network_, address_, true, NotifyMethod::Progress, request, timeouts_);
  if (!reply.ok()) {
    Log().Errorf("send progress error: %v", reply.err);
    return;
  }
  std::string text = ReplyText(reply.value);
  std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  Log().Infof("send progress reply: %s", text);
}

Result<UpdateOption> socket_wrapper::StoreUpdateNotify(bool force, const std::string& version) {
  return UpdateNotify(network_, address_, NotifyMethod::StoreUpdate, force, version, timeouts_,
                      "send store update error: %v", "send store update reply: %s");
}

std::unique_ptr<socket_wrapper> NewSocket(std::string network, std::string address) {
  return std::make_unique<socket_wrapper>(std::move(network), std::move(address));
}

}  // namespace lxu
