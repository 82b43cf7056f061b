/*
 * Answers HTTP requests with a reply that does not end while the peer lives. One thread polls the
 * acceptor and hands each connection to a thread of its own, which reads up to the blank line,
 * writes head_ and then adds a byte at a time. The threads follow stopping_, which the destructor
 * sets before it waits for them.
 */
#include "trickling_peer.h"

#include <boost/asio.hpp>

namespace testing_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Every blocking step is a poll, so that the peer can always stop.
constexpr auto POLL = std::chrono::milliseconds(10);
}  // namespace

struct TricklingPeer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::address_v4::loopback(), 0}};
};

TricklingPeer::TricklingPeer(std::string head, std::chrono::milliseconds every)
    : head_(std::move(head)), every_(every), impl_(std::make_unique<Impl>()) {
  impl_->acceptor.non_blocking(true);
  acceptor_thread_ = std::thread([this] {
    while (!stopping_) {
      auto socket = std::make_unique<tcp::socket>(impl_->ioc);
      boost::system::error_code ec;
      impl_->acceptor.accept(*socket, ec);
      if (ec) {
        std::this_thread::sleep_for(POLL);
        continue;
      }
      ++connections_;
      served_.emplace_back([this, s = socket.release()] { serve(s); });
    }
  });
}

TricklingPeer::~TricklingPeer() {
  stopping_ = true;
  // First the acceptor thread, the only one that adds to served_, so that the list is complete
  // when its threads are joined.
  acceptor_thread_.join();
  for (auto& thread : served_) thread.join();
}

std::string TricklingPeer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/";
}

void TricklingPeer::serve(void* raw) {
  std::unique_ptr<tcp::socket> socket(static_cast<tcp::socket*>(raw));
  boost::system::error_code ec;
  socket->non_blocking(true, ec);
  // The request's head; its body, if any, is left unread.
  std::string request;
  char buffer[4096];
  while (!stopping_ && request.find("\r\n\r\n") == std::string::npos) {
    const std::size_t got = socket->read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(POLL);
    } else if (ec) {
      return;
    } else {
      request.append(buffer, got);
    }
  }
  // Blocking again, or asio::write would fail with would_block when the send buffer is full.
  socket->non_blocking(false, ec);
  asio::write(*socket, asio::buffer(head_), ec);
  auto next = std::chrono::steady_clock::now();
  while (!stopping_ && !ec) {
    if (std::chrono::steady_clock::now() >= next) {
      asio::write(*socket, asio::buffer("x", 1), ec);
      // Counted from the last due time, not from now, so that late bytes are caught up.
      next += every_;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(POLL, every_));
  }
}

}  // namespace testing_support
