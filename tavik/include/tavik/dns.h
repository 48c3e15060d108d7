// DNS messages for the DNS-over-HTTPS lookups (RFC 1035 wire format, AAAA
// records of RFC 3596): names, queries, decoded answers, their record data
// and a one-line summary for the log.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"

namespace tavik {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;

// "A", "AAAA", "TXT", or "TYPE{n}".
std::string record_type_name(std::uint16_t type);

// A DNS name parsed from its text form ("example.org", with or without the
// final dot). Empty labels, labels over 63 bytes and names over 255 bytes
// are refused with the parser's text.
class DnsName {
 public:
  static base::Result<DnsName> parse(std::string_view text);
  // The text form, with the final dot.
  std::string text() const;
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The data of one answer record; the owner name, class and TTL are dropped.
struct DnsRecordData {
  std::uint16_t type = 0;
  std::optional<boost::asio::ip::address> address;  // A and AAAA
  std::vector<base::Bytes> strings;                  // TXT: each character-string
  base::Bytes raw;                                   // the wire data as it came

  // "A(192.0.2.1)", "AAAA(2001:db8::1)", "TXT([\"a\", \"b\"])", "CNAME(..)".
  std::string debug() const;
};

class DnsMessage {
 public:
  static base::Result<DnsMessage> decode(std::span<const std::uint8_t> wire);
  base::Result<base::Bytes> encode() const;

  std::uint16_t id() const;
  bool recursion_desired() const;
  std::uint8_t response_code() const;
  // The DNS library's text for the response code ("NOERROR", "SERVFAIL").
  std::string response_code_text() const;
  std::size_t question_count() const;
  std::size_t answer_count() const;
  // The whole message in the DNS library's text form.
  std::string text() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit DnsMessage(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend DnsMessage build_dns_query(const DnsName& name, std::uint16_t type);
  std::shared_ptr<Impl> impl_;
};

// A query: a fresh random ID, QR 0, standard query, RD set, every other flag
// clear, one question (name, type, class IN), no other record.
DnsMessage build_dns_query(const DnsName& name, std::uint16_t type);

// The data of every answer record, in order, unfiltered.
std::vector<DnsRecordData> take_answer_data(DnsMessage message);

// "q: [..], a: [..]", each part only when its list is not empty.
std::string summarize_dns_message(const DnsMessage& message);

}  // namespace tavik
