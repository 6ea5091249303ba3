#include "platform/net/ring.h"

#include <liburing.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/net/io_backend.h"

namespace orvak::net::internal {

namespace asio = boost::asio;

asio::execution_context::id Ring::id;

namespace {

// Submission entries; the kernel sizes the completion queue at twice this,
// and with IORING_FEAT_NODROP a burst beyond it waits in the kernel.
constexpr unsigned kEntries = 1024;
constexpr unsigned kReapBatch = 64;

}  // namespace

struct Ring::Impl {
  explicit Impl(asio::io_context& c) : ctx(c), notify(c) {}

  asio::io_context& ctx;
  io_uring ring{};
  bool ok = false;
  bool shut = false;
  // The ring's descriptor in the context's reactor: readable while
  // completions wait.
  asio::posix::stream_descriptor notify;
  size_t inflight = 0;
  int waits = 0;
  bool flush_posted = false;

  io_uring_sqe* Sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (!sqe) {
      // Full: what is queued goes now.
      io_uring_submit(&ring);
      sqe = io_uring_get_sqe(&ring);
    }
    ScheduleFlush();
    return sqe;
  }

  void Start(RingOp* op, io_uring_sqe* sqe) {
    io_uring_sqe_set_data(sqe, op);
    ++inflight;
    Rearm();
  }

  void ScheduleFlush() {
    if (flush_posted) return;
    flush_posted = true;
    // After the handlers ready now, which may queue more.
    asio::post(ctx, [this] {
      flush_posted = false;
      if (shut) return;
      const int rc = io_uring_submit(&ring);
      Reap();
      // The kernel takes no more until completions are reaped: the rest
      // goes on the next turn.
      if (rc == -EBUSY || rc == -EAGAIN) ScheduleFlush();
    });
  }

  void Reap() {
    io_uring_cqe* cqes[kReapBatch];
    std::pair<RingOp*, int> done[kReapBatch];
    for (;;) {
      const unsigned n = io_uring_peek_batch_cqe(&ring, cqes, kReapBatch);
      if (n == 0) break;
      unsigned count = 0;
      for (unsigned i = 0; i < n; ++i) {
        auto* op = static_cast<RingOp*>(io_uring_cqe_get_data(cqes[i]));
        if (op) done[count++] = {op, cqes[i]->res};  // cancels carry no operation
      }
      io_uring_cq_advance(&ring, n);
      inflight -= count;
      // Each posts its handler: none runs before the wait is armed again.
      for (unsigned i = 0; i < count; ++i) {
        done[i].first->Unlink();
        done[i].first->Complete(done[i].second);
      }
    }
    Rearm();
  }

  // Waits for completions while operations are in flight, and not
  // otherwise: the wait holds the context's run() open.
  void Rearm() {
    if (shut) return;
    if (inflight > 0 && waits == 0) {
      ++waits;
      notify.async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code&) {
        --waits;
        if (shut) return;
        Reap();
      });
    } else if (inflight == 0 && waits > 0) {
      boost::system::error_code ec;
      notify.cancel(ec);
    }
  }
};

Ring::Ring(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), impl_(new Impl(static_cast<asio::io_context&>(ctx))) {
  io_uring_params p{};
  p.flags = IORING_SETUP_CLAMP;
  if (io_uring_queue_init_params(kEntries, &impl_->ring, &p) < 0) return;
  const int fd = ::dup(impl_->ring.ring_fd);
  boost::system::error_code ec;
  if (fd >= 0) impl_->notify.assign(fd, ec);
  if (fd < 0 || ec) {
    if (fd >= 0 && !impl_->notify.is_open()) ::close(fd);
    io_uring_queue_exit(&impl_->ring);
    return;
  }
  impl_->ok = true;
}

Ring::~Ring() {
  shutdown();
  delete impl_;
}

void Ring::shutdown() {
  Impl& r = *impl_;
  if (r.shut) return;
  r.shut = true;
  if (!r.ok) return;
  // The kernel ends what is in flight; each operation is dropped as its
  // completion arrives, so no buffer it names is freed while the kernel may
  // still use it.
  if (io_uring_sqe* sqe = io_uring_get_sqe(&r.ring)) {
    io_uring_prep_cancel(sqe, nullptr, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data(sqe, nullptr);
  }
  io_uring_submit(&r.ring);
  while (r.inflight > 0) {
    io_uring_cqe* cqe = nullptr;
    __kernel_timespec ts{.tv_sec = 1, .tv_nsec = 0};
    if (io_uring_wait_cqe_timeout(&r.ring, &cqe, &ts) != 0) break;
    auto* op = static_cast<RingOp*>(io_uring_cqe_get_data(cqe));
    io_uring_cqe_seen(&r.ring, cqe);
    if (!op) continue;
    --r.inflight;
    op->Unlink();
    op->Drop();
  }
  boost::system::error_code ec;
  r.notify.close(ec);
  io_uring_queue_exit(&r.ring);
  r.ok = false;
}

Ring* Ring::For(asio::io_context& ctx) {
  if (ChosenIoBackend().backend != IoBackend::kIoUring) return nullptr;
  Ring& r = asio::use_service<Ring>(static_cast<asio::execution_context&>(ctx));
  return r.impl_->ok && !r.impl_->shut ? &r : nullptr;
}

bool Ring::ShutDown() const { return impl_->shut; }

bool Ring::Dropped(RingOp* op) {
  if (!impl_->shut) return false;
  op->Unlink();
  op->Drop();
  return true;
}

void Ring::Recv(RingOp* op, int fd, void* buf, size_t len) {
  if (Dropped(op)) return;
  io_uring_sqe* sqe = impl_->Sqe();
  io_uring_prep_recv(sqe, fd, buf, len, 0);
  impl_->Start(op, sqe);
}

void Ring::Send(RingOp* op, int fd, const void* buf, size_t len) {
  if (Dropped(op)) return;
  io_uring_sqe* sqe = impl_->Sqe();
  io_uring_prep_send(sqe, fd, buf, len, MSG_NOSIGNAL);
  impl_->Start(op, sqe);
}

void Ring::SendMsg(RingOp* op, int fd, const msghdr* msg) {
  if (Dropped(op)) return;
  io_uring_sqe* sqe = impl_->Sqe();
  io_uring_prep_sendmsg(sqe, fd, msg, MSG_NOSIGNAL);
  impl_->Start(op, sqe);
}

void Ring::Poll(RingOp* op, int fd, unsigned events) {
  if (Dropped(op)) return;
  io_uring_sqe* sqe = impl_->Sqe();
  io_uring_prep_poll_add(sqe, fd, events);
  impl_->Start(op, sqe);
}

void Ring::SubmitNow() {
  if (!impl_->shut) io_uring_submit(&impl_->ring);
}

void Ring::CancelOp(RingOp* op) {
  if (impl_->shut) return;
  io_uring_sqe* sqe = impl_->Sqe();
  io_uring_prep_cancel(sqe, op, 0);
  io_uring_sqe_set_data(sqe, nullptr);
}

}  // namespace orvak::net::internal
