/*
 * Multiplexes requests over one HTTP/2 connection by driving an nghttp2 session. start() creates
 * the session and has to succeed before anything else uses it. exchange() submits a request and
 * records its stream; writer() sends what the session produces, and reader() feeds it received
 * bytes, whose callbacks fill the stream's exchange state and wake its waiter. keepalive() closes
 * a connection whose PING goes unanswered. The mutex guards the session, the stream map and the
 * flags, and the callbacks run inside session calls made with it already held.
 */
#include "h2.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>

#include "base/log.h"
#include "tavik/error.h"

namespace tavik::detail {

namespace {
constexpr std::string_view kTarget = "tavik::transport::http";

// A Reset with code 8 gives the text "stream reset with error code 8 (CANCEL)"; the outer message
// puts "http2 error: " before it, the nested error does not.
TransportError h2_failure(LibraryErrorInfo::H2Error::Form form, bool remote, std::uint32_t code) {
  std::string text =
      fmt::format("{} with error code {} ({})",
                  form == LibraryErrorInfo::H2Error::Form::GoAway ? "connection closed by GOAWAY" : "stream reset",
                  code, nghttp2_http2_strerror(code));
  return library_failure("http2 error: " + text, LibraryErrorInfo::Category::Other, false,
                         LibraryErrorInfo::H2Error{form, remote, code, base::Error(text)});
}

TransportError plain_failure(std::string text, bool timed_out = false) {
  return library_failure(std::move(text), LibraryErrorInfo::Category::Other, timed_out);
}

// HTTP/2 does not allow connection-specific fields, and the host travels as :authority, so
// exchange() leaves these names out.
bool is_hop_header(std::string_view name) {
  static constexpr std::string_view kHop[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                              "upgrade", "host"};
  for (std::string_view h : kHop) {
    if (name.size() == h.size() && strncasecmp(name.data(), h.data(), h.size()) == 0) return true;
  }
  return false;
}
}  // namespace

// nghttp2 takes plain function pointers, so these are static and get the connection back from the
// user pointer given to the session in start(). Streams no longer in the map are ignored, since
// frames for them can still arrive.
struct H2Callbacks {
  static H2Connection* self(void* user) { return static_cast<H2Connection*>(user); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = self(user)->streams_.find(frame->hd.stream_id);
    if (it == self(user)->streams_.end()) return 0;
    auto& st = it->second;
    if (st.head_seen) return 0;  // trailers
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      unsigned code = 0;
      // Builds the number digit by digit: "204" goes 2, 20, 204.
      for (char c : v) code = code * 10 + static_cast<unsigned>(c - '0');
      st.ex->head.status = static_cast<std::uint16_t>(code);
      return 0;
    }
    st.ex->head.headers.push_back({std::string(n), std::string(v)});
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Connection* c = self(user);
    // Any received frame counts as a sign of life and postpones the next keep-alive PING.
    c->last_frame_ = std::chrono::steady_clock::now();
    switch (frame->hd.type) {
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) c->ping_sent_.reset();
        return 0;
      case NGHTTP2_GOAWAY:
        // A graceful shutdown sends a second GOAWAY with a lower last stream;
        // the last stream never rises again.
        c->goaway_last_ = c->goaway_ ? std::min(c->goaway_last_, frame->goaway.last_stream_id)
                                     : frame->goaway.last_stream_id;
        // Set after the line above, which uses the old value to tell a first GOAWAY from a later
        // one. If the first names stream 9 and the next 5, the limit becomes 5. Streams above it
        // are dealt with by reader() once the whole read has been processed.
        c->goaway_ = true;
        c->goaway_code_ = frame->goaway.error_code;
        return 0;
      default:
        break;
    }
    auto it = c->streams_.find(frame->hd.stream_id);
    if (it == c->streams_.end()) return 0;
    auto& st = it->second;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // Only remembered here; nghttp2 closes the stream next, and on_stream_close() turns the code
      // into an error.
      st.reset_code = frame->rst_stream.error_code;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (!st.head_seen) {
        if (st.ex->head.status >= 100 && st.ex->head.status < 200) {
          st.ex->head = HttpRes{};  // an interim answer; the real one follows
        } else {
          // From now on header fields of this stream are trailers, and on_header() drops them.
          st.head_seen = true;
          st.ex->head.version = HttpVersion::Http2;
          auto length = st.ex->head.header("content-length");
          // Refuses on the declared length alone, before body bytes are stored. The head is not
          // marked ready, so exchange() returns the error rather than an answer.
          if (length && declared_length_too_large(*length)) {
            c->refuse_body_locked(frame->hd.stream_id, st);
            return 0;
          }
          st.ex->head_ready = true;
          st.ex->signal.notify();
        }
      } else {
        if (!st.ex->gathering) st.ex->chunks.emplace_back();  // trailers: an empty chunk in their place
        st.ex->signal.notify();
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && st.head_seen) {
      // Set before the stream closes, so a reset that follows a complete answer is not recorded as
      // an error.
      st.ex->done = true;
      st.ex->signal.notify();
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
    H2Connection* c = self(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    auto& st = it->second;
    if (st.ex->error) {  // refused already: the rest is dropped, its window given back
      // Automatic window updates are off, so even dropped bytes must be counted and given back;
      // otherwise the connection window would shrink for the other streams too.
      st.unconsumed += len;
      return 0;
    }
    st.ex->body_started = true;
    if (!add_body_data(*st.ex, {data, len})) {
      st.unconsumed += len;
      c->refuse_body_locked(stream_id, st);
      return 0;
    }
    if (st.ex->gathering) {
      // Read whole by its caller, who is not woken for every frame: the
      // data goes back to the flow-control window once this read of the
      // connection ends.
      st.unconsumed += len;
      return 0;
    }
    // These bytes are not counted as unconsumed: next_chunk() returns them to the window when the
    // caller takes them, so a slow reader holds the server back.
    st.ex->signal.notify();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    H2Connection* c = self(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    auto& st = it->second;
    if (!st.ex->done && !st.ex->error) {
      using Form = LibraryErrorInfo::H2Error::Form;
      // With a last stream of 5, stream 7 is marked unprocessed, while stream 3 falls through to
      // the cases below.
      if (c->goaway_ && stream_id > c->goaway_last_) {
        // Above the last stream the server processed: it never acted on it.
        st.ex->error = h2_failure(Form::GoAway, true, c->goaway_code_).unprocessed();
      } else if (st.reset_code) {
        // REFUSED_STREAM says the server did not act on it; any other code
        // leaves that unknown, as a lost connection does.
        st.ex->error = h2_failure(Form::Reset, true, *st.reset_code);
        st.ex->error = *st.reset_code == NGHTTP2_REFUSED_STREAM ? std::move(*st.ex->error).unprocessed()
                                                                : std::move(*st.ex->error).stream_reset();
      } else {
        // No reset was received and no GOAWAY excludes the stream, so the failure is recorded as
        // not coming from the remote side.
        st.ex->error = h2_failure(Form::Reset, false, error_code);
      }
      st.ex->signal.notify();
    }
    // The entry is about to go, so its unreturned bytes move to a connection-wide count that
    // reader() gives back.
    c->unconsumed_closed_ += st.unconsumed;
    // Only the map entry goes; the exchange state lives on through the pointer held by exchange()
    // or the body.
    c->streams_.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    H2Connection* c = self(user);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    auto& st = it->second;
    // Called again until the body is used up: with room for 16384, a body of 20000 goes out as
    // 16384 and then 3616 bytes.
    std::size_t n = std::min(length, st.body.size() - st.body_offset);
    std::memcpy(buf, st.body.data() + st.body_offset, n);
    st.body_offset += n;
    // Flagged together with the last bytes, so no extra empty DATA frame is needed to end the
    // stream.
    if (st.body_offset == st.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Connection::H2Connection(std::unique_ptr<ByteStream> stream, asio::any_io_executor ex, H2Settings settings)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      stream_(std::move(stream)),
      settings_(settings),
      writer_signal_(ex),
      last_frame_(std::chrono::steady_clock::now()) {}

H2Connection::~H2Connection() {
  // The session stays null if start() never ran or could not create it.
  if (session_ != nullptr) nghttp2_session_del(session_);
}

base::Result<void> H2Connection::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window space is then returned only through explicit consume calls, which ties what the server
  // may send to what has been read.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Applies until the server's SETTINGS frame states its own limit.
  nghttp2_option_set_peer_max_concurrent_streams(opt, settings_.max_concurrent_streams_before_settings);
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  // The session keeps its own copy of the options and callbacks, so both can be freed whether or
  // not creation succeeded.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return base::fail(fmt::format("http2 error: {}", nghttp2_strerror(rv)));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.initial_stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings_.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv == 0) {
    // Stream 0 stands for the connection as a whole; the SETTINGS entry above covers only the
    // window of each stream.
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<int32_t>(settings_.initial_connection_window));
  }
  if (rv != 0) return base::fail(fmt::format("http2 error: {}", nghttp2_strerror(rv)));
  // Lets writer() send the client preface and the settings, even before a request exists.
  writer_signal_.notify();
  return {};
}

bool H2Connection::ended() {
  std::lock_guard lock(mutex_);
  // After a GOAWAY no new stream may be opened, so the connection counts as ended although its
  // running streams go on.
  return closed_ || goaway_;
}

std::uint64_t H2Connection::pings_sent() {
  std::lock_guard lock(mutex_);
  return pings_;
}

void H2Connection::shut_locked() {
  if (!closed_) {
    closed_ = true;
    writer_signal_.close();
    asio::post(strand_, [self = shared_from_this()] { self->stream_->close(); });
  }
}

void H2Connection::refuse_body_locked(std::int32_t id, Stream& st) {
  st.ex->error = body_too_large_failure();
  st.ex->signal.notify();
  // The entry stays in the map until nghttp2 closes the stream. The reset is only queued here;
  // reader() wakes the writer at the end of its pass.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

void H2Connection::refuse_above_goaway_locked() {
  if (!goaway_) return;
  for (auto it = streams_.begin(); it != streams_.end();) {
    // With a limit of 5, streams 1, 3 and 5 stay and may still finish, while 7 is failed and
    // removed.
    if (it->first <= goaway_last_) {
      ++it;
      continue;
    }
    // A stream the library had queued but may not open any more, or one the
    // server will never answer: it goes to another connection.
    auto& st = it->second;
    if (!st.ex->done && !st.ex->error) {
      st.ex->error =
          h2_failure(LibraryErrorInfo::H2Error::Form::GoAway, true, goaway_code_).unprocessed();
      st.ex->signal.notify();
    }
    unconsumed_closed_ += st.unconsumed;
    it = streams_.erase(it);
  }
}

void H2Connection::fail_all_locked(const TransportError& error) {
  for (auto& [id, st] : streams_) {
    // A stream that already has its result keeps it; the others all get the same error.
    if (!st.ex->done && !st.ex->error) {
      st.ex->error = error;
      st.ex->signal.notify();
    }
  }
  streams_.clear();
  shut_locked();
}

asio::awaitable<void> H2Connection::run() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  // Waits for all three loops. keepalive() notices a shut connection only after its current sleep,
  // so this can end up to one tick later.
  co_await (reader() && writer() && keepalive());
  std::lock_guard lock(mutex_);
  fail_all_locked(plain_failure("connection closed before message completed").connection_lost());
}

asio::awaitable<void> H2Connection::reader() {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await stream_->read_some(asio::buffer(buf));
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
    if (ec) {
      bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      fail_all_locked(plain_failure(eof ? std::string("connection closed before message completed")
                                        : fmt::format("connection error: {}", ec.message()))
                          .connection_lost());
      co_return;
    }
    // The receive callbacks run inside this call, under the lock taken above, so they must not
    // lock the mutex themselves.
    ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
    if (rv < 0) {
      fail_all_locked(plain_failure(fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(rv)))));
      co_return;
    }
    for (auto& [id, st] : streams_) {
      if (st.unconsumed == 0) continue;
      // One return per stream and read, however many DATA frames the read held.
      nghttp2_session_consume(session_, id, st.unconsumed);
      st.unconsumed = 0;
    }
    refuse_above_goaway_locked();
    if (unconsumed_closed_ != 0) {
      // These bytes belong to streams that have left the map, so only the connection window is
      // credited.
      nghttp2_session_consume_connection(session_, unconsumed_closed_);
      unconsumed_closed_ = 0;
    }
    // After a GOAWAY, or with the last handle gone, no further stream is expected, so the
    // connection closes when the map is empty.
    if ((goaway_ || handle_gone_) && streams_.empty()) {
      shut_locked();
      co_return;
    }
    // Processing input can queue output, such as acknowledgements and window updates, which the
    // writer has to send.
    writer_signal_.notify();
  }
}

asio::awaitable<void> H2Connection::writer() {
  for (;;) {
    if (!co_await writer_signal_.wait()) co_return;
    for (;;) {
      std::string out;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return;
        for (;;) {
          const uint8_t* data = nullptr;
          // The returned memory belongs to the session and is valid only until the next send call,
          // so it is copied into `out`.
          ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            fail_all_locked(plain_failure(fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(n)))));
            co_return;
          }
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
          // Bounds the memory of one write. The limit is tested after appending, so `out` may
          // exceed it by one piece; the surrounding loop fetches the remainder after the write.
          if (out.size() > 256 * 1024) break;
        }
      }
      if (out.empty()) break;
      // Written without the mutex, so the reader and new exchanges can go on while the stream is
      // slow.
      error_code ec = co_await stream_->write_all(asio::buffer(out));
      if (ec) {
        std::lock_guard lock(mutex_);
        fail_all_locked(library_failure(fmt::format("connection error: {}", ec.message()),
                                        LibraryErrorInfo::Category::ChannelClosed)
                            .connection_lost());
        co_return;
      }
    }
  }
}

asio::awaitable<void> H2Connection::keepalive() {
  using clock = std::chrono::steady_clock;
  // Four checks fit into the shorter of the two settings: an interval of 20 s and a timeout of 8 s
  // give a tick of 2 s. The floor below keeps tiny settings from turning the loop into a busy one.
  Duration tick = std::min(settings_.keepalive_interval, settings_.keepalive_timeout) / 4;
  if (tick < std::chrono::milliseconds(10)) tick = std::chrono::milliseconds(10);
  for (;;) {
    co_await sleep_for(tick);
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
    if (streams_.empty()) continue;  // idle: no PINGs
    auto now = clock::now();
    if (ping_sent_) {
      // Tested once per tick, so a missing acknowledgement is noticed up to about one tick after
      // the timeout.
      if (now - *ping_sent_ >= settings_.keepalive_timeout) {
        LOG_DEBUG(kTarget, "keep-alive ping not acknowledged; closing connection");
        fail_all_locked(plain_failure("keep-alive timed out", true));
        // While a PING is outstanding no second one is sent; on_frame_recv() clears the mark when
        // the acknowledgement arrives.
        co_return;
      }
    } else if (now - last_frame_ >= settings_.keepalive_interval) {
      if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) == 0) {
        ping_sent_ = now;
        ++pings_;
        writer_signal_.notify();
      }
    }
  }
}

void H2Connection::release_handle() {
  std::lock_guard lock(mutex_);
  handle_gone_ = true;
  // With streams still open, reader() shuts the connection after a read that leaves none.
  if (streams_.empty()) shut_locked();
}

void H2Connection::cancel_stream(std::int32_t id) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(id);
  if (it == streams_.end() || closed_) return;
  // Also keeps on_stream_close() from recording the cancellation as an error.
  it->second.ex->done = true;  // nobody waits for it any more
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  writer_signal_.notify();
}

void H2Connection::consumed(std::int32_t id, std::size_t n) {
  std::lock_guard lock(mutex_);
  // An empty chunk, as queued for trailers, has nothing to give back.
  if (closed_ || n == 0) return;
  nghttp2_session_consume(session_, id, n);
  writer_signal_.notify();
}

class H2Body final : public BodyStream {
 public:
  H2Body(std::shared_ptr<H2Connection> conn, std::int32_t id, std::shared_ptr<ExchangeState> ex)
      : conn_(std::move(conn)), id_(id), ex_(std::move(ex)) {}
  ~H2Body() override {
    bool finished;
    {
      std::lock_guard lock(conn_->mutex_);
      // Only noted here and acted on after the block: cancel_stream() locks the same mutex, which
      // is not recursive.
      finished = ex_->done || ex_->error;
    }
    if (!finished) conn_->cancel_stream(id_);
  }

  asio::awaitable<base::Result<std::optional<base::Bytes>>> next_chunk() override {
    for (;;) {
      std::size_t taken = 0;
      std::optional<base::Bytes> chunk;
      {
        std::lock_guard lock(conn_->mutex_);
        // Data queued before the end or a failure is delivered first.
        if (!ex_->chunks.empty()) {
          chunk = std::move(ex_->chunks.front());
          ex_->chunks.pop_front();
          taken = chunk->size();
        } else if (ex_->done) {
          co_return std::optional<base::Bytes>();
        } else if (ex_->error) {
          LOG_INFO(kTarget, "network error: {}", ex_->error->debug());
          co_return std::unexpected(body_error(*ex_->error));
        }
      }
      if (chunk) {
        // Called outside the lock because consumed() takes it. Returning the bytes only now lets
        // the server send more at the pace of the caller.
        conn_->consumed(id_, taken);
        co_return chunk;
      }
      if (!co_await ex_->signal.wait()) {
        co_return std::unexpected(body_error(TransportError::tcp_send(SocketErrorKind::Kind::Interrupted)));
      }
    }
  }

  // The connection appends the rest straight into the caller's buffer and
  // keeps the window open itself.
  asio::awaitable<base::Result<base::Bytes>> read_rest(base::Bytes into) override {
    std::size_t taken = 0;
    {
      std::lock_guard lock(conn_->mutex_);
      taken = start_gathering(*ex_, std::move(into));
    }
    // Gives back the count reported by start_gathering(); data arriving from then on is counted by
    // on_data_chunk() and returned by reader().
    conn_->consumed(id_, taken);
    for (;;) {
      {
        std::lock_guard lock(conn_->mutex_);
        if (auto body = gathered_body(*ex_)) co_return std::move(*body);
      }
      if (!co_await ex_->signal.wait()) {
        co_return std::unexpected(body_error(TransportError::tcp_send(SocketErrorKind::Kind::Interrupted)));
      }
    }
  }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::int32_t id_;
  std::shared_ptr<ExchangeState> ex_;
};

asio::awaitable<ExchangeResult> H2Connection::exchange(LibRequest request) {
  auto self = shared_from_this();
  auto ex = std::make_shared<ExchangeState>(ex_);
  std::int32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || goaway_) co_return std::unexpected(TransportError::cancelled(channel_closed_error()));
    std::string authority = request.url.authority();
    std::string path = request.url.path;
    if (request.url.query) path += "?" + *request.url.query;
    std::vector<std::string> lowered;
    // The name entries in `nva` point into these strings. The first loop fills the vector
    // completely before the second takes pointers, because a string that moves would leave them
    // dangling.
    lowered.reserve(request.headers.size());
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](std::string_view n, std::string_view v) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    // HTTP/2 requires the pseudo-header fields to come before the regular ones.
    add(":method", request.method);
    add(":scheme", request.url.scheme);
    add(":authority", authority);
    add(":path", path);
    for (const Header& h : request.headers) {
      if (is_hop_header(h.name)) continue;
      std::string n = h.name;
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      lowered.push_back(std::move(n));
    }
    std::size_t li = 0;
    for (const Header& h : request.headers) {
      // Must skip exactly the headers the first loop skipped, or `li` would pair names with the
      // wrong values.
      if (is_hop_header(h.name)) continue;
      add(lowered[li++], h.value);
    }
    bool has_body = !request.body.empty();
    nghttp2_data_provider provider{};
    provider.read_callback = H2Callbacks::read_body;
    // Names and values are copied by nghttp2, so the local strings may go afterwards. The body is
    // not read here but through read_body() while the writer sends; a null provider makes the
    // request end with its headers.
    id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
    if (id < 0) {
      co_return std::unexpected(plain_failure(fmt::format("http2 error: {}", nghttp2_strerror(id))));
    }
    Stream st;
    st.ex = ex;
    st.body = std::move(request.body);
    // Added under the same lock as the submit, so the writer cannot call read_body() for this id
    // before its entry exists.
    streams_.emplace(id, std::move(st));
  }
  writer_signal_.notify();
  // Resets the stream if this coroutine ends early, including when it is destroyed while waiting
  // for the head.
  struct Cancel {
    H2Connection* c;
    std::int32_t id;
    bool armed = true;
    ~Cancel() {
      if (armed) c->cancel_stream(id);
    }
  } cancel{this, id};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ex->head_ready) break;
      if (ex->error) {
        // The stream has already failed, so there is nothing left to cancel.
        cancel.armed = false;
        co_return std::unexpected(*ex->error);
      }
    }
    if (!co_await ex->signal.wait()) {
      co_return std::unexpected(TransportError::tcp_send(SocketErrorKind::Kind::Interrupted));
    }
  }
  // From here the body's destructor decides whether the stream must be cancelled.
  cancel.armed = false;
  IncomingResponse out;
  {
    std::lock_guard lock(mutex_);
    out.head = ex->head;
  }
  out.body = std::make_unique<H2Body>(self, id, ex);
  co_return out;
}

}  // namespace tavik::detail
