/*
 * Sends DNS queries through c-ares and turns the replies into typed results, as Boost.Asio
 * coroutines. A Resolver method goes through Lookup to Query, which tries the servers in turn;
 * Query calls Exchange, and that opens an Exchanger, which ties one c-ares channel to the caller's
 * executor. Errors carry tags such as kTimeout, kCanceled and kNotFound, by which Query and the
 * callers pick the next step. The overloads that take a Context run the same coroutines on a
 * private loop and block the calling thread.
 */
#include "platform/dns/client.h"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvak::dns {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

// How often a blocking call looks at its Context; a cancellation is noticed after about this long
// at the latest, as long as the loop is not held up.
constexpr std::chrono::milliseconds kContextPoll{10};
// Makes a wait return its error code as a value instead of throwing, so WaitDone can tell a
// wake-up from a cancellation.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// ares_library_init should finish before other threads use the library; call_once makes concurrent
// first callers wait for it.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One exchange on its own c-ares channel. c-ares tells through its socket
// callback which descriptors it wants watched; each is waited on with the
// loop's reactor and handed back to ares_process_fd when ready, and a timer
// drives c-ares's own time-outs.
class Exchanger : public std::enable_shared_from_this<Exchanger> {
 public:
  explicit Exchanger(asio::any_io_executor ex) : ex_(ex), timer_(ex), done_(ex) {
    // done_ serves as a signal, not a clock: it is set never to expire, and cancelling it wakes
    // the coroutine in WaitDone.
    done_.expires_at(asio::steady_timer::time_point::max());
  }

  ~Exchanger() { Shutdown(); }

  // UseSystemServers has to come before this call, because the flag decides how the channel is set
  // up. On an error the object is of no further use, and its destructor frees whatever channel was
  // created.
  Error Open(const std::string& server, const ExchangeOptions& opts) {
    InitLibrary();
    server_ = server;
    tcp_ = opts.tcp;
    ares_options o{};
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
    // Truncated answers and failure codes come back to the caller, who
    // decides about TCP and other servers itself.
    o.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES |
              (opts.tcp ? ARES_FLAG_USEVC : 0);
    // A time-out of 0 or less is raised to 1 ms. Together with the single try, one silent server
    // costs one time-out.
    o.timeout = static_cast<int>(std::max<int64_t>(1, opts.timeout.count()));
    o.tries = 1;
    o.sock_state_cb = &Exchanger::OnSocketState;
    o.sock_state_cb_data = this;
    // A channel for one given server needs nothing of the system's
    // configuration: spare reading it on every exchange.
    char no_conf[] = "/dev/null";
    char dns_only[] = "b";
    if (!system_servers_) {
      mask |= ARES_OPT_RESOLVCONF | ARES_OPT_LOOKUPS;
      o.resolvconf_path = no_conf;
      o.lookups = dns_only;
    }
    if (int rc = ares_init_options(&channel_, &o, mask); rc != ARES_SUCCESS) {
      channel_ = nullptr;
      return Errorf("dns: {}", ares_strerror(rc));
    }
    // In this mode `server` is empty and must not reach the check below, which refuses an empty
    // string.
    if (system_servers_) return {};
    if (int rc = ares_set_servers_ports_csv(channel_, server.c_str()); rc != ARES_SUCCESS || server.empty())
      return Errorf("invalid DNS server address {:?}", server);
    return {};
  }

  // For looking up a host name the system's way (hosts file, then the
  // system's servers) instead of asking one server.
  void UseSystemServers() { system_servers_ = true; }

  async::Task<Result<std::string>> ResolveHost(const std::string& host, int family) {
    // c-ares holds a bare `this`, so the coroutine keeps the object alive until the callback has
    // run.
    auto self = shared_from_this();
    // The callback may run inside this call, for example when the hosts file has the answer.
    // ArmTimer then does nothing and WaitDone returns without waiting, as out_ is already set.
    ares_gethostbyname(channel_, host.c_str(), family, &Exchanger::OnHost, this);
    ArmTimer();
    co_await WaitDone();
    Result<std::string> r = host_ ? Result<std::string>(*host_) : Fail(out_->error());
    // Closes the channel as soon as the result is copied out, rather than when the last reference
    // goes.
    Shutdown();
    co_return r;
  }

  async::Task<Result<Message>> Run(const std::string& wire) {
    auto self = shared_from_this();
    ares_send(channel_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<int>(wire.size()),
              &Exchanger::OnAnswer, this);
    ArmTimer();
    co_await WaitDone();
    // The result is moved out first; Shutdown then finds out_ still engaged and does not put an
    // "abandoned" error in its place.
    Result<Message> r = std::move(*out_);
    Shutdown();
    co_return r;
  }

 private:
  async::Task<void> WaitDone() {
    // out_ alone decides whether the exchange is over. A wait that ends with operation_aborted
    // means completion if out_ is set, and the caller's cancellation if it is not.
    while (!out_) {
      auto [ec] = co_await done_.async_wait(kUseTuple);
      if (out_) break;
      if (ec == asio::error::operation_aborted) {
        // The caller's cancellation: c-ares ends the query with ECANCELLED.
        canceled_ = true;
        // Runs the pending callback before it returns; that fills out_ with a kCanceled error and
        // ends the loop.
        ares_cancel(channel_);
      }
    }
  }

  static void OnHost(void* arg, int status, int /*timeouts*/, hostent* h) {
    auto* self = static_cast<Exchanger*>(arg);
    if (status == ARES_SUCCESS && h && h->h_addr_list && h->h_addr_list[0]) {
      // Only the first address of the list is used. The buffer has room for the longest IPv6 text
      // form and its terminator.
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(h->h_addrtype, h->h_addr_list[0], buf, sizeof buf);
      self->host_ = std::string(buf);
      // An empty Message marks the lookup as finished; the address itself travels in host_.
      self->out_ = Message{};
      self->timer_.cancel();
      self->done_.cancel();
      return;
    }
    self->Answer(status, nullptr, 0);
  }

  // What c-ares wants from a descriptor (want_*) and which waits are pending (reading, writing).
  // Keeping the two apart prevents a second wait in the same direction.
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> desc;
    // Tells apart two sockets that got the same number. If descriptor 7 is closed and 7 is opened
    // again, a late handler of the first carries the old generation and is ignored.
    uint64_t generation = 0;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
  };

  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Exchanger*>(data)->SocketState(fd, readable != 0, writable != 0);
  }

  void SocketState(int fd, bool readable, bool writable) {
    // With neither direction wanted, c-ares is finished with the socket.
    if (!readable && !writable) {
      auto it = watches_.find(fd);
      if (it == watches_.end()) return;
      // c-ares closes the descriptor itself: give it up, cancelling waits.
      it->second.desc->release();
      watches_.erase(it);
      return;
    }
    auto& w = watches_[fd];
    if (!w.desc) {
      w.desc = std::make_unique<asio::posix::stream_descriptor>(ex_, fd);
      w.generation = ++generation_;
    }
    w.want_read = readable;
    w.want_write = writable;
    Arm(fd);
  }

  // Starts the waits that are wanted but not yet pending. A reactor wait fires once, so each
  // handler calls Arm again; it looks the descriptor up afresh because c-ares may have dropped it
  // in the meantime.
  void Arm(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    auto& w = it->second;
    auto gen = w.generation;
    // Handlers hold a weak reference, so a pending wait does not keep a finished exchange alive.
    std::weak_ptr<Exchanger> weak = weak_from_this();
    auto handler = [weak, fd, gen](bool read) {
      return [weak, fd, gen, read](const ErrorCode& ec) {
        auto self = weak.lock();
        // channel_ is null after Shutdown, and a handler already queued at that point must not
        // touch c-ares.
        if (!self || !self->channel_) return;
        auto it = self->watches_.find(fd);
        if (it == self->watches_.end() || it->second.generation != gen) return;
        (read ? it->second.reading : it->second.writing) = false;
        if (ec) return;
        // Only the ready side is passed on; ARES_SOCKET_BAD stands for "none" on the other. The
        // call may change watches_, so `it` is not used after it.
        ares_process_fd(self->channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        self->Arm(fd);
        self->ArmTimer();
      };
    };
    if (w.want_read && !w.reading) {
      w.reading = true;
      w.desc->async_wait(asio::posix::stream_descriptor::wait_read, handler(true));
    }
    if (w.want_write && !w.writing) {
      w.writing = true;
      w.desc->async_wait(asio::posix::stream_descriptor::wait_write, handler(false));
    }
  }

  // Called again after each step, since the next deadline may have moved. Setting a new expiry
  // cancels the earlier wait, whose handler then sees an error and returns.
  void ArmTimer() {
    if (!channel_ || out_) return;
    timeval tv{};
    timeval* next = ares_timeout(channel_, nullptr, &tv);
    // Null means that no query is waiting for a time-out.
    if (!next) return;
    timer_.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
    std::weak_ptr<Exchanger> weak = weak_from_this();
    timer_.async_wait([weak](const ErrorCode& ec) {
      auto self = weak.lock();
      if (ec || !self || !self->channel_) return;
      // Without a descriptor, c-ares only handles expired queries, which can end in Answer with
      // ARES_ETIMEOUT.
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->ArmTimer();
    });
  }

  static void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    static_cast<Exchanger*>(arg)->Answer(status, abuf, alen);
  }

  void Answer(int status, const unsigned char* abuf, int alen) {
    // The first outcome stands; later callbacks, such as those from ares_destroy, change nothing.
    if (out_) return;
    const char* proto = tcp_ ? "tcp" : "udp";
    if (status == ARES_SUCCESS && abuf) {
      auto m = Unpack(std::string_view(reinterpret_cast<const char*>(abuf), static_cast<size_t>(alen)));
      if (m)
        out_ = std::move(*m);
      else
        out_ = Fail(Wrapf(m.error(), "reading DNS response from {} over {}: {}", server_, proto, m.error()));
    } else if (status == ARES_ETIMEOUT) {
      // The kTimeout tag is what makes Query try the same server over TCP.
      out_ = Fail(Error::New(fmt::format("dns exchange with {} over {}: i/o timeout", server_, proto), &kTimeout));
    } else if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION || canceled_) {
      out_ = Fail(Error::New(fmt::format("dns exchange with {} over {}: canceled", server_, proto), &kCanceled));
    } else {
      out_ = Fail(Errorf("dns exchange with {} over {}: {}", server_, proto, ares_strerror(status)));
    }
    ErrorCode ignored;
    // Both timers are cancelled only after out_ is set. In the other order WaitDone could take its
    // wake-up for a cancellation by the caller.
    timer_.cancel();
    done_.cancel();
  }

  void Shutdown() {
    if (!channel_) return;
    auto ch = channel_;
    // Set before ares_destroy, which calls the pending callbacks with ARES_EDESTRUCTION; Answer
    // then returns at once.
    if (!out_) out_ = Fail(Error::New("dns exchange abandoned", &kCanceled));
    ares_destroy(ch);  // closes its sockets through SocketState
    channel_ = nullptr;
    // c-ares has closed its sockets by now. A descriptor still listed is released so that its
    // destructor does not close the same number again.
    for (auto& [fd, w] : watches_) w.desc->release();
    watches_.clear();
    timer_.cancel();
  }

  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  asio::steady_timer done_;
  // Null before Open and after Shutdown; handlers test it before they call c-ares.
  ares_channel channel_ = nullptr;
  std::map<int, Watch> watches_;
  uint64_t generation_ = 0;
  std::string server_;
  bool tcp_ = false;
  bool canceled_ = false;
  bool system_servers_ = false;
  std::optional<std::string> host_;
  // Empty while the exchange is under way, and filled by whichever outcome comes first.
  std::optional<Result<Message>> out_;
};

// Runs `task` to its end on a loop in the calling thread. The Context cannot wake that loop, so a
// timer polls it and passes a cancellation on to the coroutine. `on_cancel` turns an error into a
// T and is also used for exceptions.
template <class T>
T RunOnPrivateLoop(const async::Context& cancel, async::Task<T> task, T (*on_cancel)(Error)) {
  if (cancel.Done()) return on_cancel(cancel.Err());
  asio::io_context io(1);
  std::optional<T> out;
  bool cancelled = false;
  asio::cancellation_signal abort;
  asio::steady_timer watch(io);
  std::function<void()> look = [&] {
    watch.expires_after(kContextPoll);
    watch.async_wait([&](const ErrorCode& ec) {
      // Once a result is there the timer is not set again; otherwise io.run would not return.
      if (ec || out) return;
      if (!cancel.Done()) return look();
      cancelled = true;
      // Terminal is the one kind of cancellation that a coroutine started with co_spawn accepts by
      // default.
      abort.emit(asio::cancellation_type::terminal);
    });
  };
  look();
  asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e, T r) {
                   // Stops the poll, so the loop runs out of work now and not after the next 10
                   // ms.
                   watch.cancel();
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       out = on_cancel(Errorf("dns: {}", ex.what()));
                     }
                     return;
                   }
                   out = std::move(r);
                 }));
  io.run();
  // A cancellation passed on to the task wins, even if a result arrived at the same moment.
  if (cancelled) return on_cancel(cancel.Err());
  if (!out) return on_cancel(Error::New("dns: exchange did not finish"));
  return std::move(*out);
}

Result<Message> FailMessage(Error e) { return Fail(std::move(e)); }
QueryResult FailQuery(Error e) { return QueryResult{std::nullopt, std::move(e), {}}; }

// The records of `type` in the answer, following its CNAME chain from
// `name`, so records of an alias's target are found in the same answer.
std::vector<const ResourceRecord*> AnswersFor(const Message& m, std::string_view name, uint16_t type) {
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  std::string owner = Fqdn(name);
  // The bound ends a chain that loops, such as a to b to a: after 8 owners the result is empty.
  for (int hops = 0; hops < 8; ++hops) {
    std::vector<const ResourceRecord*> out;
    const ResourceRecord* alias = nullptr;
    for (const auto& rr : m.answer) {
      if (!same(rr.name, owner)) continue;
      if (rr.type == type)
        out.push_back(&rr);
      else if (rr.type == kCNAME && !alias)
        alias = &rr;
    }
    // For kCNAME itself the first pass is final, so the alias is returned and not followed.
    if (!out.empty() || !alias || type == kCNAME) return out;
    owner = alias->target;
  }
  return {};
}

// Returns an empty Error for kNoError. Only kNXDomain is tagged kNotFound; a failure of the server
// stays distinct from a name that does not exist.
Error CheckRcode(const Message& m, std::string_view name, uint16_t type) {
  if (m.rcode == kNoError) return {};
  if (m.rcode == kNXDomain)
    return Error::New(fmt::format("no such host: {} ({})", Fqdn(name), RcodeString(m.rcode)), &kNotFound);
  return Errorf("lookup {} {}: server answered {}", Fqdn(name), TypeString(type), RcodeString(m.rcode));
}

// For a name that may exist but has no record of this type; it shares the kNotFound tag with
// kNXDomain.
Error NoRecords(std::string_view name, uint16_t type) {
  return Error::New(fmt::format("no {} records for {}", TypeString(type), Fqdn(name)), &kNotFound);
}

// "host:port" or "[v6]:port" into host and port.
std::optional<std::pair<std::string, std::string>> SplitServer(const std::string& s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 2 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size() || s.find(':', colon + 1) != std::string::npos)
    return std::nullopt;
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

async::Task<Result<Message>> Exchange(Message query, std::string server, ExchangeOptions opts) {
  // Packed first, so a query that cannot be encoded fails before any socket is opened.
  auto wire = Pack(query);
  if (!wire) co_return Fail(wire.error());
  auto ex = co_await asio::this_coro::executor;
  // Name servers are often known by name ("ns1.example.com.:53").
  if (auto hp = SplitServer(server); hp && !IsIPLiteral(hp->first)) {
    // The name lookup gets a channel of its own, because this one reads the system's configuration
    // and the one below does not.
    auto h = std::make_shared<Exchanger>(ex);
    h->UseSystemServers();
    if (auto e = h->Open("", opts)) co_return Fail(e);
    std::string host = hp->first;
    // "ns1.example.com.:53" is looked up as "ns1.example.com", and the port 53 is put back behind
    // the address found.
    if (!host.empty() && host.back() == '.') host.pop_back();
    auto addr = co_await h->ResolveHost(host, AF_INET);
    if (!addr) co_return Fail(Wrapf(addr.error(), "looking up DNS server {}: {}", server, addr.error()));
    // An address that contains colons needs brackets, or its port could not be told apart.
    server = addr->find(':') != std::string::npos ? fmt::format("[{}]:{}", *addr, hp->second)
                                                   : fmt::format("{}:{}", *addr, hp->second);
  }
  auto x = std::make_shared<Exchanger>(ex);
  if (auto e = x->Open(server, opts)) co_return Fail(e);
  co_return co_await x->Run(*wire);
}

Result<Message> Exchange(const async::Context& ctx, const Message& query, const std::string& server,
                         ExchangeOptions opts) {
  // The coroutine gets its own copies of `query` and `server`. The call must not be made from a
  // thread whose event loop has to keep running.
  return RunOnPrivateLoop<Result<Message>>(ctx, Exchange(query, server, opts), &FailMessage);
}

// Asks the servers in order and stops at the first reply with records. An empty reply, a kNXDomain
// without records included, moves on to the next server; if none has records, the result is that
// of the last one asked.
async::Task<QueryResult> Query(std::string name, uint16_t type, std::vector<std::string> servers, QueryOptions opts) {
  Message query = NewQuery(name, type, opts.udp_payload);
  QueryResult last;
  // Stands as the result when the loop below has nothing to do.
  if (servers.empty()) last.error = Errorf("no DNS servers to ask for {}", Fqdn(name));
  for (const auto& server : servers) {
    last = QueryResult{std::nullopt, Error(), server};
    // Both attempts get the full time-out: with 2 s, a silent server given by address can take 4
    // s.
    const ExchangeOptions first{opts.tcp, opts.timeout}, over_tcp{true, opts.timeout};
    auto r = co_await Exchange(query, server, first);
    // TCP is tried after a truncated reply or a time-out over UDP. Other errors go straight to the
    // next server.
    bool again = !opts.tcp && (r ? r->truncated : r.error().Is(kTimeout));
    if (r && r->truncated) last.response = std::move(*r);
    if (again) r = co_await Exchange(query, server, over_tcp);
    // A cancellation ends the whole query; the remaining servers are not asked.
    if (!r && r.error().Is(kCanceled)) co_return QueryResult{std::nullopt, r.error(), server};
    if (r) {
      last.response = std::move(*r);
      last.error = Error();
      if (!last.response->answer.empty()) co_return last;
    } else {
      last.error = r.error();
    }
  }
  co_return last;
}

QueryResult Query(const async::Context& ctx, const std::string& name, uint16_t type,
                  const std::vector<std::string>& servers, QueryOptions opts) {
  return RunOnPrivateLoop<QueryResult>(ctx, Query(name, type, servers, opts), &FailQuery);
}

// Opens a channel with default options, which makes c-ares read the system's settings, and reads
// its server list back. The result is empty if either step fails.
std::vector<std::string> SystemServers() {
  InitLibrary();
  ares_channel ch = nullptr;
  ares_options o{};
  if (ares_init_options(&ch, &o, 0) != ARES_SUCCESS) return {};
  std::vector<std::string> out;
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(ch, &servers) == ARES_SUCCESS) {
    for (auto* s = servers; s; s = s->next) {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(s->family, &s->addr, buf, sizeof buf);
      // c-ares gives 0 for a server without a port of its own, which stands for the default.
      int port = s->udp_port ? s->udp_port : 53;
      out.push_back(s->family == AF_INET6 ? fmt::format("[{}]:{}", buf, port) : fmt::format("{}:{}", buf, port));
    }
    // The list belongs to the caller and has to be freed with the library's own function.
    ares_free_data(servers);
  }
  ares_destroy(ch);
  return out;
}

// "ns1" becomes "ns1:53" and "ns1:5353" stays as it is. Exactly one colon outside brackets is read
// as a port separator; a bare IPv6 address has more and is bracketed first.
std::string WithDefaultPort(const std::string& server) {
  bool has_port = false;
  if (!server.empty() && server.front() == '[') {
    auto close = server.find(']');
    has_port = close != std::string::npos && close + 2 < server.size() && server[close + 1] == ':' &&
               server.find_first_of("[]:", close + 2) == std::string::npos;
    if (!has_port && close + 1 == server.size()) return server + ":53";
  } else {
    auto colon = server.find(':');
    has_port = colon != std::string::npos && colon + 1 < server.size() && server.find(':', colon + 1) == std::string::npos;
  }
  if (has_port) return server;
  if (server.find(':') != std::string::npos) return "[" + server + "]:53";
  return server + ":53";
}

Resolver::Resolver(std::vector<std::string> servers, QueryOptions opts) : opts_(opts) {
  // The system's list is read once, here; later changes to it are not seen. If it is empty too,
  // each lookup fails with Query's "no DNS servers" error.
  if (servers.empty()) servers = SystemServers();
  for (auto& s : servers) servers_.push_back(WithDefaultPort(s));
}

async::Task<Result<Message>> Resolver::Lookup(std::string name, uint16_t type) const {
  auto r = co_await Query(name, type, servers_, opts_);
  // A response wins over an error, and its rcode is not looked at here; the typed lookups pass it
  // to CheckRcode.
  if (r.response) co_return std::move(*r.response);
  co_return Fail(r.error ? r.error : Errorf("lookup {}: no response", Fqdn(name)));
}

// The pattern of most typed lookups: fetch, check the rcode, pick the records along the alias
// chain, and turn an empty list into kNotFound, so a success holds at least one entry.
async::Task<Result<std::vector<std::string>>> Resolver::LookupTXT(std::string name) const {
  auto m = co_await Lookup(name, kTXT);
  if (!m) co_return Fail(m.error());
  if (auto e = CheckRcode(*m, name, kTXT)) co_return Fail(e);
  std::vector<std::string> out;
  for (auto* rr : AnswersFor(*m, name, kTXT)) out.push_back(rr->JoinedTXT());
  if (out.empty()) co_return Fail(NoRecords(name, kTXT));
  co_return out;
}

async::Task<Result<ResourceRecord>> Resolver::LookupSOA(std::string name) const {
  auto m = co_await Lookup(name, kSOA);
  if (!m) co_return Fail(m.error());
  if (auto e = CheckRcode(*m, name, kSOA)) co_return Fail(e);
  // Takes the first SOA record of the answer section whatever its owner name, so no alias chain is
  // followed here.
  for (const auto& rr : m->answer)
    if (rr.type == kSOA && rr.soa) co_return rr;
  co_return Fail(NoRecords(name, kSOA));
}

async::Task<Result<std::vector<std::string>>> Resolver::LookupNS(std::string name) const {
  auto m = co_await Lookup(name, kNS);
  if (!m) co_return Fail(m.error());
  if (auto e = CheckRcode(*m, name, kNS)) co_return Fail(e);
  std::vector<std::string> out;
  for (auto* rr : AnswersFor(*m, name, kNS)) out.push_back(rr->target);
  if (out.empty()) co_return Fail(NoRecords(name, kNS));
  co_return out;
}

async::Task<Result<std::string>> Resolver::LookupCNAME(std::string name) const {
  auto m = co_await Lookup(name, kCNAME);
  if (!m) co_return Fail(m.error());
  if (auto e = CheckRcode(*m, name, kCNAME)) co_return Fail(e);
  auto rrs = AnswersFor(*m, name, kCNAME);
  if (rrs.empty()) co_return Fail(NoRecords(name, kCNAME));
  // One step only: with a to b to c, asking for a returns b.
  co_return rrs.front()->target;
}

async::Task<Result<std::vector<std::string>>> Resolver::LookupIP(std::string name) const {
  co_return co_await LookupIP(std::move(name), true, true);
}

async::Task<Result<std::vector<std::string>>> Resolver::LookupIP(std::string name, bool ipv4, bool ipv6) const {
  std::vector<std::string> out;
  Error first;
  // One query after the other, A before AAAA, so IPv4 addresses come first in the result.
  for (uint16_t type : {uint16_t{kA}, uint16_t{kAAAA}}) {
    if (!(type == kA ? ipv4 : ipv6)) continue;
    auto m = co_await Lookup(name, type);
    Error e = m ? CheckRcode(*m, name, type) : m.error();
    if (e) {
      // An error matters only if no address turns up at all. When A times out and AAAA gives one
      // address, the call succeeds with that one.
      if (!first) first = e;
      continue;
    }
    for (auto* rr : AnswersFor(*m, name, type)) out.push_back(rr->address);
  }
  // With both families switched off nothing is asked, and the result is kNotFound.
  if (out.empty()) co_return Fail(first ? first : Error::New(fmt::format("no addresses for {}", Fqdn(name)), &kNotFound));
  co_return out;
}

async::Task<Result<std::vector<SRVTarget>>> Resolver::LookupSRV(std::string name) const {
  auto m = co_await Lookup(name, kSRV);
  if (!m) co_return Fail(m.error());
  if (auto e = CheckRcode(*m, name, kSRV)) co_return Fail(e);
  std::vector<SRVTarget> out;
  for (auto* rr : AnswersFor(*m, name, kSRV))
    out.push_back(SRVTarget{rr->srv->target, rr->srv->port, rr->srv->priority, rr->srv->weight});
  if (out.empty()) co_return Fail(NoRecords(name, kSRV));
  // Lower priority first, then higher weight; equal entries keep the server's order. As (priority,
  // weight), the list (10,5), (10,60), (5,0) becomes (5,0), (10,60), (10,5).
  std::stable_sort(out.begin(), out.end(), [](const SRVTarget& a, const SRVTarget& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  co_return out;
}

}  // namespace orvak::dns
