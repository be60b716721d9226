// A scripted HTTP server on 127.0.0.1 for tests: each request head that
// arrives is recorded and answered with exactly the bytes a handler returns,
// so a test can send broken, truncated or odd replies. It also serves as a
// proxy, since a proxied request is just a request whose line holds the whole
// URL.
#ifndef VELNOR_TESTS_FAKE_SERVER_H_
#define VELNOR_TESTS_FAKE_SERVER_H_

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

struct FakeReply {
  std::string bytes;                   ///< Sent as they are.
  std::chrono::milliseconds delay{0};  ///< Wait before sending.
  bool close = true;   ///< Close the connection after sending; otherwise
                       ///< wait for the next request on it.
  bool hang = false;   ///< After sending, keep the connection open and
                       ///< silent until the server stops.
  /// Sent after |bytes|, one byte at a time, each after this pause.
  std::string drip{};
  std::chrono::milliseconds drip_interval{0};
};

/// What the loopback fixtures share: a listening socket on 127.0.0.1 and a
/// thread per accepted connection that runs |serve|. On destruction it stops
/// accepting, shuts every connection it tracks so that waiting workers wake,
/// joins them and closes the sockets. An owner declares it as its last
/// member, so that it goes before what the workers use.
class LoopbackListener {
 public:
  /// |connection| counts the connections from 1, in the order accepted.
  using Serve = std::function<void(int fd, int connection)>;

  explicit LoopbackListener(Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  /// Becomes readable once the listener is going: a worker's waits end.
  int stop_fd() const { return stop_pipe_[0]; }
  /// A further socket (one a worker opened) to shut and close with the rest.
  void Track(int fd);

 private:
  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  int accepted_ = 0;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

class FakeServer {
 public:
  /// Gets the raw request head (request line and header lines, up to and
  /// including the empty line) and returns what to send back.
  using Handler = std::function<FakeReply(const std::string& request)>;

  explicit FakeServer(Handler handler);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return listener_.port(); }
  /// "http://127.0.0.1:PORT" followed by |path|.
  std::string Url(std::string_view path) const;
  /// Every request head received so far, in order of arrival.
  std::vector<std::string> Requests() const;
  /// Waits until at least |count| request heads have come, or the time is
  /// up; says whether they came.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout =
                                              std::chrono::seconds(10)) const;
  int Connections() const { return connections_; }
  /// Every byte received, one string per connection in order of accept.
  std::vector<std::string> Received() const;
  /// What happened on the connections, in order: "open N", "request N
  /// <request line>" and "eof N" (the client closed its side), N counting
  /// connections from 1.
  std::vector<std::string> Events() const;

 private:
  void Serve(int fd, int connection);
  void Record(int connection, std::string_view what, std::string_view detail);

  Handler handler_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable request_came_;
  std::vector<std::string> requests_;
  std::vector<std::string> received_;
  std::vector<std::string> events_;
  LoopbackListener listener_;  // last: goes first
};

/// A peer on 127.0.0.1 that speaks raw bytes, for what is not HTTP (a
/// proxy's handshake): on every connection it runs the same script, each
/// step waiting until at least |read| more bytes have come and then sending
/// |send|; after the last step it stays silent until it stops.
class ScriptedPeer {
 public:
  struct Step {
    std::size_t read = 0;
    std::string send;
    bool close = false;  ///< Close the connection after sending.
  };

  explicit ScriptedPeer(std::vector<Step> script);
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return listener_.port(); }

 private:
  void Serve(int fd);

  std::vector<Step> script_;
  LoopbackListener listener_;  // last: goes first
};

/// Sends all of |data| on the socket |fd|; false when the peer is gone.
bool SendAll(int fd, std::string_view data);

/// A TCP socket bound to 127.0.0.1 on a free port, not yet listening; its
/// address (and so its port) in |*addr|. Throws when that fails.
int BoundLoopbackSocket(sockaddr_in* addr);

/// A complete reply: status line, the given header lines (each without its
/// CR LF), a Content-Length for |body| unless |headers| names the length or
/// the transfer coding, an empty line and the body.
std::string HttpResponse(int status, std::string_view body,
                         std::vector<std::string> headers = {});

/// |data| compressed as one gzip member.
std::string Gzip(std::string_view data);

/// The request line of a recorded request head.
std::string RequestLine(const std::string& request);

}  // namespace testing_support

#endif  // VELNOR_TESTS_FAKE_SERVER_H_
