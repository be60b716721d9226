/*
 * Runs loopback test servers on 127.0.0.1. LoopbackListener owns the listening socket and an
 * acceptor thread that starts one worker per accepted connection; a stop pipe and shutdowns from
 * its destructor end every wait. FakeServer's worker reads request heads, records them under a
 * mutex shared with the readers' accessors, asks the handler for a reply and sends it with the
 * delay, drip, hang or close the reply asks for. ScriptedPeer's worker walks a fixed
 * read-then-send script instead. HttpResponse, Gzip and RequestLine build and take apart the bytes
 * that tests send and check.
 */
#include "tests/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testing_support {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer return an error instead of raising SIGPIPE in the test
    // process; a return of 0 is also treated as failure.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Codes not listed, such as 403, get the generic phrase "Status"; the status number itself is
// always written.
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

LoopbackListener::LoopbackListener(Serve serve) : serve_(std::move(serve)) {
  sockaddr_in addr{};
  listen_fd_ = BoundLoopbackSocket(&addr);
  if (listen(listen_fd_, 64) != 0) throw std::runtime_error("listen");
  // The port comes from the address BoundLoopbackSocket read back after binding, since the kernel
  // chose it.
  port_ = ntohs(addr.sin_port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      // A failed poll, such as one cut short by a signal, is simply retried.
      if (poll(fds, 2, -1) < 0) continue;
      // Once the stop pipe is readable, the acceptor ends without accepting anything more.
      if (fds[1].revents) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The fd is recorded and its worker started under the lock, so the destructor never misses a
      // connection that was accepted.
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(fd);
      const int connection = ++accepted_;
      workers_.emplace_back([this, fd, connection] { serve_(fd, connection); });
    }
  });
}

LoopbackListener::~LoopbackListener() {
  (void)!write(stop_pipe_[1], "x", 1);
  // The acceptor is joined first, so no worker can be added while the rest are shut down.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown makes a worker blocked in recv get 0 and return, so the joins below finish.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  // Sockets are closed only after every worker has ended, so no worker can touch a number the
  // system has already reused.
  for (int fd : open_fds_) close(fd);
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void LoopbackListener::Track(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.push_back(fd);
}

FakeServer::FakeServer(Handler handler)
    : handler_(std::move(handler)),
      listener_([this](int fd, int connection) { Serve(fd, connection); }) {}

std::string FakeServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<std::string> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool FakeServer::WaitForRequests(std::size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate guards against spurious wakeups; on timeout it is checked once more, so the
  // result is whether |count| was reached.
  return request_came_.wait_for(lock, timeout,
                                [&] { return requests_.size() >= count; });
}

std::vector<std::string> FakeServer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<std::string> FakeServer::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

void FakeServer::Record(int connection, std::string_view what,
                        std::string_view detail) {
  // Builds events such as "open 2" or "request 2 GET ..."; an empty |detail| adds nothing.
  std::string event = std::string(what) + " " + std::to_string(connection);
  if (!detail.empty()) event += " " + std::string(detail);
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(event));
}

void FakeServer::Serve(int fd, int connection) {
  ++connections_;
  Record(connection, "open", "");
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Workers may start out of order: connection 3 may resize to three entries before connection 2
    // runs, so index connection - 1 is always valid and is never shrunk.
    if (received_.size() < static_cast<std::size_t>(connection)) {
      received_.resize(static_cast<std::size_t>(connection));
    }
  }
  std::string buffer;
  for (;;) {
    size_t end;
    // Reads until a blank line ends a head; bytes after it stay in |buffer| as the start of the
    // next request on the same connection.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      // The fd stays open until the destructor closes it.
      if (n == 0) Record(connection, "eof", "");
      // A read error, like end of input, ends the worker; only end of input is logged as "eof".
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mu_);
      received_[static_cast<size_t>(connection - 1)].append(
          chunk, static_cast<size_t>(n));
    }
    std::string request = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    Record(connection, "request", RequestLine(request));
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    // Waiters are woken after the lock is released; they re-check the count under the lock.
    request_came_.notify_all();
    FakeReply reply = handler_(request);
    if (reply.delay.count() > 0) {
      // The delay is a poll on the stop pipe, so a stopping server cuts it short.
      pollfd p{listener_.stop_fd(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(reply.delay.count()));
    }
    if (!SendAll(fd, reply.bytes)) return;
    for (char byte : reply.drip) {
      pollfd p{listener_.stop_fd(), POLLIN, 0};
      // A nonzero poll result means the stop pipe became readable or poll failed; either way
      // dripping stops.
      if (poll(&p, 1, static_cast<int>(reply.drip_interval.count())) != 0) {
        return;
      }
      if (!SendAll(fd, std::string_view(&byte, 1))) return;
    }
    if (reply.hang) {
      pollfd p{listener_.stop_fd(), POLLIN, 0};
      poll(&p, 1, -1);
      return;
    }
    if (reply.close) {
      // Only shut down here: the descriptor stays in the listener's list and is closed by its
      // destructor.
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

ScriptedPeer::ScriptedPeer(std::vector<Step> script)
    : script_(std::move(script)),
      listener_([this](int fd, int) { Serve(fd); }) {}

void ScriptedPeer::Serve(int fd) {
  for (const Step& step : script_) {
    for (std::size_t got = 0; got < step.read;) {
      char chunk[4096];
      // Asks for no more than this step still needs, so bytes beyond |read| wait for the next
      // step.
      ssize_t n = recv(fd, chunk, std::min(sizeof chunk, step.read - got), 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    if (!SendAll(fd, step.send)) return;
    if (step.close) {
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  // Silent until the peer stops (shutdown from the destructor ends recv).
  char sink[4096];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

int BoundLoopbackSocket(sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  // The zeroed port asks the kernel for any free port; getsockname then writes the chosen one back
  // into |*addr|.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

std::string HttpResponse(int status, std::string_view body,
                         std::vector<std::string> headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    ReasonPhrase(status) + "\r\n";
  bool framed = false;
  for (const std::string& h : headers) {
    // Header names are matched without regard to case, so a test that sets its own length or
    // transfer coding gets no second Content-Length. For example, HttpResponse(200, "success") is
    // the status line, "Content-Length: 7", a blank line and "success".
    if (strncasecmp(h.c_str(), "Content-Length:", 15) == 0 ||
        strncasecmp(h.c_str(), "Transfer-Encoding:", 18) == 0) {
      framed = true;
    }
    out += h + "\r\n";
  }
  if (!framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer rather than a zlib wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // The buffer is deflateBound plus 32 bytes of margin, sized so that a single Z_FINISH call
  // writes the whole member; total_out then trims it to the real length.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string RequestLine(const std::string& request) {
  // A string with no CR LF comes back whole, since find returns npos.
  return request.substr(0, request.find("\r\n"));
}

}  // namespace testing_support
