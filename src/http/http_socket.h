// The HTTP layer's TCP socket: a stream socket with one more read, which
// tells the reactor when it has emptied the socket.
//
// The reactor registers a socket once, edge-triggered, and tries a new read
// at once ("speculatively") unless it knows the socket is empty. Its own
// reads only count a read of zero bytes as emptying the socket, so after each
// request a kept-alive connection's next read costs a system call that finds
// nothing. A TCP read that returns less than it asked for has taken all that
// had arrived, and anything later raises a new edge, so such a read counts as
// emptying here and the next read waits for the edge without trying first.
//
// This reaches into the reactor's internals of the Boost release the project
// builds with (1.81, epoll): the operation below is the library's own socket
// read with that one rule changed.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>
#include <cstddef>
#include <utility>

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || \
    BOOST_ASIO_VERSION != 102600
#error "http_socket.h is written for Boost.Asio 1.26 (Boost 1.81) with its epoll reactor"
#endif

namespace agent::http {

namespace detail {

namespace ad = boost::asio::detail;

template <typename Handler, typename IoExecutor>
class DrainingReadOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainingReadOp);

  DrainingReadOp(const boost::system::error_code& success_ec, ad::socket_type socket,
                 boost::asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_ex)
      : ad::reactor_op(success_ec, &DrainingReadOp::do_perform, &DrainingReadOp::do_complete),
        socket_(socket),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(ad::reactor_op* base) {
    auto* o = static_cast<DrainingReadOp*>(base);
    if (!ad::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0,
                                            true, o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    // An error, the end of the stream or a short read: nothing more is there.
    return o->ec_ || o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

  static void do_complete(void* owner, ad::operation* base, const boost::system::error_code&,
                          std::size_t) {
    auto* o = static_cast<DrainingReadOp*>(base);
    ptr p = {boost::asio::detail::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory is freed: it
    // may own that memory.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                         o->bytes_transferred_);
    p.h = boost::asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  ad::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

}  // namespace detail

class HttpSocket : public boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                           boost::asio::io_context::executor_type> {
 public:
  using Base = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                boost::asio::io_context::executor_type>;

  explicit HttpSocket(Base&& s)
      : Base(std::move(s)),
        reactor_(
            &boost::asio::use_service<boost::asio::detail::reactor>(get_executor().context())) {}

  // Like async_read_some into one buffer, except that a read returning less
  // than the buffer's size marks the socket empty, so that the next read
  // waits for new data without trying first. handler: void(error_code,
  // std::size_t).
  template <typename Handler>
  void async_read_draining(boost::asio::mutable_buffer buffer, Handler handler) {
    namespace ad = boost::asio::detail;
    using Op = detail::DrainingReadOp<Handler, executor_type>;
    auto& impl = impl_.get_implementation();
    const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {boost::asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
    p.p = new (p.v) Op(boost::system::error_code(), impl.socket_, buffer, handler, get_executor());
    // As the library's own reads start: in internal non-blocking mode, or
    // failing with the reason (a closed socket gives bad_descriptor).
    if ((impl.state_ & ad::socket_ops::non_blocking) ||
        ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
      reactor_->start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                         is_continuation, true);
    } else {
      reactor_->post_immediate_completion(p.p, is_continuation);
    }
    p.v = p.p = 0;
  }

 private:
  // Looked up once: finding a service takes the context's registry lock.
  boost::asio::detail::reactor* reactor_;
};

}  // namespace agent::http
