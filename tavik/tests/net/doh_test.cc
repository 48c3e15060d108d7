// DNS messages and DNS-over-HTTPS lookups, against the script server's
// resolver (answers built with dnspython, an independent implementation).
#include <gtest/gtest.h>

#include "internal.h"
#include "tavik/client/send.h"
#include "tavik/dns.h"
#include "tavik/error.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<detail::TransportSettings> doh_settings(int servers = 1) {
  auto base = testing::test_settings();
  auto s = std::make_shared<detail::TransportSettings>(*base);
  s->doh.doh_servers.clear();
  for (int i = 0; i < servers; ++i) {
    s->doh.doh_servers.push_back({"https://127.0.0.1:" + std::to_string(testing::script_server().h1), "/dns-query"});
  }
  return s;
}

TEST(DnsQuery, HeaderQuestionAndEncoding) {
  auto name = DnsName::parse("example.org");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text(), "example.org.");
  DnsMessage q1 = build_dns_query(*name, kDnsTypeTxt);
  DnsMessage q2 = build_dns_query(*name, kDnsTypeTxt);
  auto wire = q1.encode();
  ASSERT_TRUE(wire);
  // 12 header bytes, the name (13), type and class: 29 bytes, no EDNS record.
  ASSERT_EQ(wire->size(), 29u);
  EXPECT_EQ((*wire)[2], 0x01);  // QR 0, opcode 0, AA 0, TC 0, RD 1
  EXPECT_EQ((*wire)[3], 0x00);  // RA 0, Z 0, AD 0, CD 0, RCODE 0
  EXPECT_EQ((*wire)[5], 1);     // one question
  EXPECT_EQ((*wire)[7] + (*wire)[9] + (*wire)[11], 0);
  EXPECT_EQ((*wire)[26], 16);   // TXT
  EXPECT_EQ((*wire)[28], 1);    // IN
  EXPECT_TRUE(q1.recursion_desired());
  // Fresh IDs (two equal draws have a chance of 1 in 65536).
  if (q1.id() == q2.id()) {
    EXPECT_NE(build_dns_query(*name, kDnsTypeTxt).id(), q1.id());
  }
  // The "dns" parameter of a 34-byte message is 46 characters without padding.
  auto long_name = DnsName::parse("abcdefghi.example");
  DnsMessage q3 = build_dns_query(*long_name, kDnsTypeA);
  auto wire3 = q3.encode();
  ASSERT_EQ(wire3->size(), 35u);
  auto name34 = DnsName::parse("abcdefgh.example");
  auto wire34 = build_dns_query(*name34, kDnsTypeA).encode();
  ASSERT_EQ(wire34->size(), 34u);
  std::string param = base::base64url_encode(*wire34);
  EXPECT_EQ(param.size(), 46u);
  EXPECT_EQ(param.find('='), std::string::npos);
}

TEST(DnsName, RefusesEmptyLabels) {
  EXPECT_FALSE(DnsName::parse("a..b"));
  EXPECT_FALSE(DnsName::parse(std::string(64, 'a') + ".org"));
}

TEST(DnsMessage, SummaryAndAnswerData) {
  // An answer made by hand: one question, two A records.
  const std::uint8_t wire[] = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,
                               3, 'f', 'o', 'o', 0, 0, 1, 0, 1,
                               0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1,
                               0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 2};
  auto msg = DnsMessage::decode(wire);
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(summarize_dns_message(*msg), "q: [foo. IN A], a: [foo. 60 IN A 192.0.2.1, foo. 60 IN A 192.0.2.2]");
  auto data = take_answer_data(std::move(*msg));
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].debug(), "A(192.0.2.1)");
  EXPECT_EQ(data[1].address->to_string(), "192.0.2.2");
  auto question_only = DnsMessage::decode(std::span<const std::uint8_t>(wire, 21));
  ASSERT_FALSE(question_only);  // the header announces two answers
}

struct LookupCase {
  const char* name;
  std::string query;
  std::uint16_t type;
  std::vector<std::string> want;  // record data debug forms
  std::string want_error;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class DohLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(DohLookup, Answers) {
  const LookupCase& c = GetParam();
  auto settings = doh_settings(2);
  auto r = testing::run_on_strand(detail::doh_lookup(settings, c.query, c.type));
  if (!c.want_error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want_error);
    return;
  }
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> got;
  for (const auto& d : *r) got.push_back(d.debug());
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    All, DohLookup,
    ::testing::Values(
        LookupCase{"Txt", "txt.test", kDnsTypeTxt, {"TXT([\"127.0.0.1\", \"bad_name\", \"localhost\"])"}, ""},
        LookupCase{"TwoA", "two.test", kDnsTypeA, {"A(192.0.2.1)", "A(192.0.2.2)"}, ""},
        LookupCase{"Aaaa", "two.test", kDnsTypeAaaa, {"AAAA(2001:db8::1)"}, ""},
        LookupCase{"NoRecords", "v4only.test", kDnsTypeAaaa, {}, ""},
        LookupCase{"ServFail", "fail.test", kDnsTypeTxt, {},
                   "failed to resolve host: non-zero DNS response code: SERVFAIL"},
        LookupCase{"EmptyLabel", "a..test", kDnsTypeA, {}, "failed to resolve host: Empty label"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(DohLookup, HtmlAnswerFailsToDecode) {
  auto settings = doh_settings(1);
  settings->doh.doh_servers[0].path = "/html";
  auto r = testing::run_on_strand(detail::doh_lookup(settings, "two.test", kDnsTypeA));
  ASSERT_FALSE(r);
  EXPECT_EQ(api_error_kind(*r.error().error()), ErrorKind::Resolve);
}

TEST(DohLookup, SlowServerTimesOut) {
  auto settings = doh_settings(1);
  settings->limits.doh_query = 300ms;
  auto r = testing::run_on_strand(detail::doh_lookup(settings, "slow.test", kDnsTypeTxt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error resolving destination: timed out");
}

TEST(IndirectLookup, CandidatesFromTxtThenTheirAddresses) {
  auto settings = doh_settings(1);
  testing::LogCapture log;
  auto r = testing::run_on_strand(detail::indirect_lookup(settings, "txt.test"));
  ASSERT_TRUE(r) << r.error().text();
  // "bad_name" is dropped; 127.0.0.1 has one A record, localhost none.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].host, "txt.test");
  EXPECT_EQ((*r)[0].ip_text(), "127.0.0.1");
  EXPECT_NE(log.text().find("found res=[\"127.0.0.1\", \"localhost\"]"), std::string::npos) << log.text();
}

TEST(IndirectLookup, FailedAaaaFailsTheWholeLookup) {
  auto settings = doh_settings(1);
  auto r = testing::run_on_strand(detail::doh_lookup(settings, "nx.test", kDnsTypeAaaa));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to resolve host: non-zero DNS response code: NXDOMAIN");
}

TEST(AlternativeRouting, IndirectServerIsReachedWhenTheDirectOneFails) {
  Server direct = testing::https_server(testing::free_port());
  Server indirect = testing::https_server(testing::script_server().h1);
  indirect.host = {ServerHost::Kind::Indirect, alternative_routing_name("api.indirect.test")};
  DohSettings doh;
  doh.doh_servers.push_back({"https://127.0.0.1:" + std::to_string(testing::script_server().h1), "/dns-query"});
  auto client = testing::make_client({.servers = {direct, indirect}, .doh = doh});
  ASSERT_TRUE(client);
  auto res = testing::runtime().block_on(
      send_with_retries(new_request(Method::Get, "/echo"), *client, Budget::starting_now(20s)));
  ASSERT_TRUE(res) << res.error().text();
  std::string body(res->body.begin(), res->body.end());
  EXPECT_NE(body.find("[\"x-qz-doh-host\", \"api.indirect.test\"]"), std::string::npos) << body;
}

}  // namespace
}  // namespace tavik
