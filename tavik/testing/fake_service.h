// An in-process stand-in for the service's session endpoints, and a request
// loop that answers from it.
//
// The service knows sessions by UID with their access and refresh tokens:
// POST auth/v4/refresh with the current refresh token rotates both tokens
// (a spent refresh token gets 400, an unknown session or token 422); POST
// auth/v4/sessions opens an unauthenticated session; DELETE auth/v4 ends the
// caller's session; any other request is answered 200 when its bearer is
// the session's current access token and 401 otherwise. Its state can live
// in a file shared by several processes (under `flock`), so that processes
// that share a session file also share one service.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavik/common/auth.h"
#include "tavik/common/request_loop.h"

namespace tavik::testing {

class FakeService {
 public:
  FakeService() = default;
  // State in `path`; `fresh` starts it empty, otherwise the state there is used.
  explicit FakeService(std::string path, bool fresh = true);

  // A session the service knows; gives its current credentials.
  SessionCredentials add_session(std::string uid, std::optional<std::string> user_id,
                                 Scopes scopes = {"full"});
  // The current tokens of a session.
  std::optional<SessionCredentials> session(const std::string& uid);

  struct Answer {
    HttpRes response;
    bool wait_for_barrier = false;  // a 401 that waits for the others
  };
  Answer handle(const HttpReq& req);
  bool barrier_reached();

  int refreshes();  // refreshes answered 200
  int creations();  // unauthenticated sessions created
  // The next `times` refreshes (or session creations) get `status`.
  void answer_refresh_with(std::uint16_t status, int times = 1);
  void answer_sessions_with(std::uint16_t status, int times = 1);
  // The next `times` refreshes answer for another UID.
  void answer_refresh_for_other_uid(int times = 1);
  // Each of the first `n` 401 answers waits until `n` of them were given.
  void set_unauthorized_barrier(int n);
  // Extra headers on every answer (Set-Cookie, ...).
  void add_answer_header(std::string name, std::string value);

 private:
  struct Entry {
    std::optional<std::string> user_id;
    std::string access, refresh;
    std::vector<std::string> spent;
    Scopes scopes;
    int generation = 0;
  };
  struct State {
    std::map<std::string, Entry> sessions;
    int refreshes = 0, creations = 0, next_anon = 0;
    int refresh_override_status = 0, refresh_override_times = 0;
    int sessions_override_status = 0, sessions_override_times = 0;
    int other_uid_times = 0;
    int barrier = 0, unauthorized = 0;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  template <class F>
  auto with_state(F&& f);
  State load();
  void save(const State& s);

  std::optional<std::string> path_;
  std::mutex mutex_;
  State memory_;
};

// Answers a request with a fixed function.
using AnswerFn = std::function<FakeService::Answer(const HttpReq&)>;

class FakeLoop final : public RequestLoop {
 public:
  explicit FakeLoop(AnswerFn answer) : answer_(std::move(answer)) {}
  explicit FakeLoop(FakeService& service);

  boost::asio::awaitable<base::Result<HttpRes>> send(HttpReq req, Deadline deadline) override;

  // Requests as they reached the loop, in order.
  std::vector<HttpReq> requests();
  std::size_t count(std::string_view path);
  // Requests to `path` take `d` before they are answered.
  void delay(std::string path, std::chrono::milliseconds d);
  // Requests to `path` fail with `error`.
  void fail(std::string path, base::Error error);
  // When false, a delayed request is answered late instead of failing at
  // its deadline (a loop that would go on retrying).
  void honour_deadline(bool on) { honour_deadline_ = on; }

 private:
  AnswerFn answer_;
  FakeService* service_ = nullptr;
  std::mutex mutex_;
  std::vector<HttpReq> requests_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, base::Error> failures_;
  bool honour_deadline_ = true;
};

// "auth/v4/refresh" for the request's segments.
std::string request_path(const HttpReq& req);
std::optional<std::string> request_header(const HttpReq& req, std::string_view name);
std::vector<std::string> request_headers(const HttpReq& req, std::string_view name);
HttpRes json_answer(std::uint16_t status, std::string body);

}  // namespace tavik::testing
