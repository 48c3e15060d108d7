#include "fake_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_value.h"
#include "base/text.h"
#include "tavik/transport_error.h"
#include "test_session_store.h"

namespace tavik::testing {

namespace {

namespace json = base::json;

std::string credentials_json(const std::string& uid, const std::optional<std::string>& user, const std::string& access,
                             const std::string& refresh, const Scopes& scopes) {
  json::Writer w;
  w.begin_object();
  w.key("Code");
  w.integer(1000);
  w.key("UID");
  w.string(uid);
  w.key("UserID");
  if (user) {
    w.string(*user);
  } else {
    w.null();
  }
  w.key("AccessToken");
  w.string(access);
  w.key("RefreshToken");
  w.string(refresh);
  w.key("Scopes");
  w.begin_array();
  for (const auto& s : scopes) w.string(s);
  w.end_array();
  w.end_object();
  return w.take();
}

json::Value strings(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const auto& s : v) a.push_back(json::Value(s));
  return a;
}

std::vector<std::string> strings_of(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->as_array() == nullptr) return out;
  for (const auto& e : *v->as_array()) out.emplace_back(*e.as_string());
  return out;
}

int int_of(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v != nullptr && v->as_i64() ? static_cast<int>(*v->as_i64()) : 0;
}

}  // namespace

std::string request_path(const HttpReq& req) {
  std::string out;
  for (std::size_t i = 0; i < req.segments.size(); ++i) {
    if (i > 0) out += '/';
    out += req.segments[i];
  }
  return out;
}

std::vector<std::string> request_headers(const HttpReq& req, std::string_view name) {
  std::vector<std::string> out;
  for (const Header& h : req.headers) {
    if (base::equals_ignore_ascii_case(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::optional<std::string> request_header(const HttpReq& req, std::string_view name) {
  auto all = request_headers(req, name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

HttpRes json_answer(std::uint16_t status, std::string body) {
  HttpRes res;
  res.status = status;
  res.headers.push_back({"content-type", "application/json"});
  res.body.assign(body.begin(), body.end());
  return res;
}

FakeService::FakeService(std::string path, bool fresh) : path_(std::move(path)) {
  if (fresh) save(State{});
}

FakeService::State FakeService::load() {
  if (!path_) return memory_;
  State s;
  auto text = read_whole_file(*path_);
  if (!text) return s;
  auto v = json::parse(*text);
  if (!v) return s;
  for (const char* k : {"refreshes", "creations", "next_anon", "rs", "rt", "ss", "st", "ou", "barrier", "unauth"}) {
    int n = int_of(*v, k);
    std::string_view key = k;
    if (key == "refreshes") s.refreshes = n;
    if (key == "creations") s.creations = n;
    if (key == "next_anon") s.next_anon = n;
    if (key == "rs") s.refresh_override_status = n;
    if (key == "rt") s.refresh_override_times = n;
    if (key == "ss") s.sessions_override_status = n;
    if (key == "st") s.sessions_override_times = n;
    if (key == "ou") s.other_uid_times = n;
    if (key == "barrier") s.barrier = n;
    if (key == "unauth") s.unauthorized = n;
  }
  if (const json::Value* sessions = v->find("sessions"); sessions && sessions->as_object()) {
    for (const auto& [uid, e] : *sessions->as_object()) {
      Entry entry;
      if (const json::Value* u = e.find("user"); u && u->as_string()) entry.user_id = std::string(*u->as_string());
      entry.access = std::string(*e.find("access")->as_string());
      entry.refresh = std::string(*e.find("refresh")->as_string());
      entry.spent = strings_of(e.find("spent"));
      for (auto& sc : strings_of(e.find("scopes"))) entry.scopes.insert(sc);
      entry.generation = int_of(e, "generation");
      s.sessions[uid] = std::move(entry);
    }
  }
  return s;
}

void FakeService::save(const State& s) {
  if (!path_) {
    memory_ = s;
    return;
  }
  json::Value v = json::Value::object();
  v.set("refreshes", s.refreshes);
  v.set("creations", s.creations);
  v.set("next_anon", s.next_anon);
  v.set("rs", s.refresh_override_status);
  v.set("rt", s.refresh_override_times);
  v.set("ss", s.sessions_override_status);
  v.set("st", s.sessions_override_times);
  v.set("ou", s.other_uid_times);
  v.set("barrier", s.barrier);
  v.set("unauth", s.unauthorized);
  json::Value sessions = json::Value::object();
  for (const auto& [uid, e] : s.sessions) {
    json::Value o = json::Value::object();
    o.set("user", e.user_id ? json::Value(*e.user_id) : json::Value(nullptr));
    o.set("access", e.access);
    o.set("refresh", e.refresh);
    o.set("spent", strings(e.spent));
    o.set("scopes", strings(std::vector<std::string>(e.scopes.begin(), e.scopes.end())));
    o.set("generation", e.generation);
    sessions.set(uid, std::move(o));
  }
  v.set("sessions", std::move(sessions));
  write_file_atomically(*path_, json::to_string(v));
}

// Runs `f` on the state under the in-process mutex and, with a state file,
// under an exclusive `flock` of PATH.lock (held only for the update).
template <class F>
auto FakeService::with_state(F&& f) {
  std::lock_guard lock(mutex_);
  int fd = -1;
  if (path_) {
    fd = ::open((*path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(fd, LOCK_EX);
  }
  State s = load();
  auto out = f(s);
  save(s);
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return out;
}

SessionCredentials FakeService::add_session(std::string uid, std::optional<std::string> user_id, Scopes scopes) {
  return with_state([&](State& s) {
    Entry e{user_id, "acc-" + uid + "-0", "ref-" + uid + "-0", {}, scopes, 0};
    s.sessions[uid] = e;
    return SessionCredentials{uid, user_id, TokenText(e.access), TokenText(e.refresh), scopes};
  });
}

std::optional<SessionCredentials> FakeService::session(const std::string& uid) {
  return with_state([&](State& s) -> std::optional<SessionCredentials> {
    auto it = s.sessions.find(uid);
    if (it == s.sessions.end()) return std::nullopt;
    const Entry& e = it->second;
    return SessionCredentials{uid, e.user_id, TokenText(e.access), TokenText(e.refresh), e.scopes};
  });
}

FakeService::Answer FakeService::handle(const HttpReq& req) {
  std::string path = request_path(req);
  std::optional<std::string> uid = request_header(req, "x-qz-uid");
  std::optional<std::string> auth = request_header(req, "authorization");
  return with_state([&](State& s) -> Answer {
    auto add_headers = [&](HttpRes r) {
      for (const auto& [n, v] : s.headers) r.headers.push_back({n, v});
      return r;
    };
    if (path == "auth/v4/refresh" && req.method == Method::Post) {
      if (s.refresh_override_times > 0) {
        --s.refresh_override_times;
        return {add_headers(json_answer(static_cast<std::uint16_t>(s.refresh_override_status),
                                        R"({"Code":2000,"Error":"refused"})"))};
      }
      std::string body(req.body.begin(), req.body.end());
      auto v = json::parse(body);
      std::string token;
      if (v && v->find("RefreshToken") && v->find("RefreshToken")->as_string()) {
        token = std::string(*v->find("RefreshToken")->as_string());
      }
      auto it = uid ? s.sessions.find(*uid) : s.sessions.end();
      if (it == s.sessions.end()) return {add_headers(json_answer(422, R"({"Code":10013,"Error":"unknown"})"))};
      Entry& e = it->second;
      if (token != e.refresh) {
        bool spent = std::find(e.spent.begin(), e.spent.end(), token) != e.spent.end();
        return {add_headers(json_answer(spent ? 400 : 422, R"({"Code":10013,"Error":"bad token"})"))};
      }
      e.spent.push_back(e.refresh);
      ++e.generation;
      e.access = fmt::format("acc-{}-{}", *uid, e.generation);
      e.refresh = fmt::format("ref-{}-{}", *uid, e.generation);
      ++s.refreshes;
      std::string answer_uid = *uid;
      if (s.other_uid_times > 0) {
        --s.other_uid_times;
        answer_uid = "someone-else";
      }
      return {add_headers(json_answer(200, credentials_json(answer_uid, e.user_id, e.access, e.refresh, e.scopes)))};
    }
    if (path == "auth/v4/sessions" && req.method == Method::Post) {
      if (s.sessions_override_times > 0) {
        --s.sessions_override_times;
        return {add_headers(json_answer(static_cast<std::uint16_t>(s.sessions_override_status),
                                        R"({"Code":2000,"Error":"refused"})"))};
      }
      std::string new_uid = fmt::format("anon-{}", s.next_anon++);
      Entry e{std::nullopt, "acc-" + new_uid + "-0", "ref-" + new_uid + "-0", {}, {"self"}, 0};
      s.sessions[new_uid] = e;
      ++s.creations;
      return {add_headers(json_answer(200, credentials_json(new_uid, std::nullopt, e.access, e.refresh, e.scopes)))};
    }
    auto it = uid ? s.sessions.find(*uid) : s.sessions.end();
    bool valid = it != s.sessions.end() && auth && *auth == "Bearer " + it->second.access;
    if (!valid) {
      ++s.unauthorized;
      Answer a{add_headers(json_answer(401, R"({"Code":401,"Error":"Invalid access token"})"))};
      a.wait_for_barrier = s.unauthorized <= s.barrier;
      return a;
    }
    if (path == "auth/v4" && req.method == Method::Delete) s.sessions.erase(it);
    return {add_headers(json_answer(200, R"({"Code":1000})"))};
  });
}

bool FakeService::barrier_reached() {
  return with_state([](State& s) { return s.unauthorized >= s.barrier; });
}

int FakeService::refreshes() {
  return with_state([](State& s) { return s.refreshes; });
}
int FakeService::creations() {
  return with_state([](State& s) { return s.creations; });
}
void FakeService::answer_refresh_with(std::uint16_t status, int times) {
  with_state([&](State& s) {
    s.refresh_override_status = status;
    s.refresh_override_times = times;
    return 0;
  });
}
void FakeService::answer_sessions_with(std::uint16_t status, int times) {
  with_state([&](State& s) {
    s.sessions_override_status = status;
    s.sessions_override_times = times;
    return 0;
  });
}
void FakeService::answer_refresh_for_other_uid(int times) {
  with_state([&](State& s) {
    s.other_uid_times = times;
    return 0;
  });
}
void FakeService::set_unauthorized_barrier(int n) {
  with_state([&](State& s) {
    s.barrier = n;
    s.unauthorized = 0;
    return 0;
  });
}
void FakeService::add_answer_header(std::string name, std::string value) {
  with_state([&](State& s) {
    s.headers.emplace_back(name, value);
    return 0;
  });
}

FakeLoop::FakeLoop(FakeService& service)
    : answer_([&service](const HttpReq& req) { return service.handle(req); }), service_(&service) {}

boost::asio::awaitable<base::Result<HttpRes>> FakeLoop::send(HttpReq req, Deadline deadline) {
  std::string path = request_path(req);
  std::optional<std::chrono::milliseconds> delay;
  std::optional<base::Error> failure;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    if (auto it = delays_.find(path); it != delays_.end()) delay = it->second;
    if (auto it = failures_.find(path); it != failures_.end()) failure = it->second;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  if (delay) {
    auto until = std::chrono::steady_clock::now() + *delay;
    if (honour_deadline_ && deadline < until) {
      timer.expires_at(deadline);
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return base::fail(TransportError::tcp_send(SocketErrorKind::Kind::Timeout).to_error());
    }
    timer.expires_at(until);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (failure) co_return base::fail(*failure);
  FakeService::Answer answer = answer_(req);
  if (answer.wait_for_barrier && service_ != nullptr) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!service_->barrier_reached() && std::chrono::steady_clock::now() < give_up) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  co_return std::move(answer.response);
}

std::vector<HttpReq> FakeLoop::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeLoop::count(std::string_view path) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const HttpReq& r) { return request_path(r) == path; }));
}

void FakeLoop::delay(std::string path, std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  delays_[std::move(path)] = d;
}

void FakeLoop::fail(std::string path, base::Error error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(std::move(path), std::move(error));
}

}  // namespace tavik::testing
