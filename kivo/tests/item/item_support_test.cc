// Page cache reading, text helpers and the conversions to and from the
// content message.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "kivo/item/page_cache.h"
#include "kivo/item/proto_convert.h"
#include "kivo/item/text_helpers.h"
#include "ostrel/kivo_types/item_reflect.h"
#include "sample_data.h"

namespace kivo {
namespace {

// Builds items numbered from first and goes round the sample kinds by i modulo their count, so a
// page mixes kinds and two pages with adjoining ranges continue one sequence.
std::vector<ItemWithItemKey> page_of(int first, int count) {
  std::vector<ItemWithItemKey> out;
  auto kinds = testing::sample_item_data();
  for (int i = first; i < first + count; ++i) {
    out.push_back(testing::with_key(testing::sample_item(kinds[static_cast<std::size_t>(i) % kinds.size()].second, i)));
  }
  return out;
}

// The parameter is the mask byte of the cache; the tests run once with 0 and once with 0xA5.
class PageCache : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(PageCache, ReadsPagesInOrder) {
  ItemPageCache cache;
  cache.mask = GetParam();
  EXPECT_TRUE(read_cached_items(cache).empty());
  auto first = page_of(0, 3);
  auto second = page_of(3, 2);
  // The three values are the state left in the cache after the store: complete, the next token and
  // the page size.
  ASSERT_TRUE(store_items_in_cache(cache, first, {0, "token", 100}));
  ASSERT_TRUE(store_items_in_cache(cache, {}, {0, "token2", 50}));  // no page for no items
  ASSERT_TRUE(store_items_in_cache(cache, second, {1, std::nullopt, 100}));
  ASSERT_EQ(cache.pages.size(), 2u);
  // An empty page in the middle must be skipped. Treated as damaged, it would reset the whole
  // cache.
  cache.pages.insert(cache.pages.begin() + 1, base::SecretBytes());  // an empty page adds nothing
  EXPECT_EQ(cache.complete, 1);
  std::string plain(write_item_page(first).view());
  // The stored bytes equal the plain text exactly when the mask is 0; with 0xA5 they must differ.
  EXPECT_EQ(cache.pages[0].view() == plain, GetParam() == 0);
  auto items = read_cached_items(cache);
  ASSERT_EQ(items.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)].item.id, "item-" + std::to_string(i));
  EXPECT_TRUE(items[0] == first[0]);
  // Reading must leave the pages in place and still masked, since a later listing reads them
  // again.
  EXPECT_EQ(cache.pages.size(), 3u);  // the stored pages stay as they were
}

TEST_P(PageCache, DamagedPageResetsTheWholeCache) {
  ItemPageCache cache;
  cache.mask = GetParam();
  ASSERT_TRUE(store_items_in_cache(cache, page_of(0, 3), {0, "t", 100}));
  // Page size 7 is set on purpose, so that the 100 checked below can only come from the reset.
  ASSERT_TRUE(store_items_in_cache(cache, page_of(3, 2), {1, std::nullopt, 7}));
  // Changes one byte of the second page. The first page is intact, but its items go too: a part of
  // the list must not pass for the whole.
  cache.pages[1][5] ^= 0x5A;
  EXPECT_TRUE(read_cached_items(cache).empty());
  EXPECT_TRUE(cache.pages.empty());
  EXPECT_EQ(cache.complete, 0);
  EXPECT_FALSE(cache.next_token);
  EXPECT_EQ(cache.page_size, 100u);
  // The mask survives the reset, unlike the other state.
  EXPECT_EQ(cache.mask, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Masks, PageCache, ::testing::Values(0, 0xA5));


TEST(PageCacheReading, LogsWhyAPageWasRefused) {
  struct Case {
    const char* name;
    std::string page;
    const char* logged;
  } cases[] = {
      {"TrailingCharacters", std::string(write_item_page(page_of(0, 1)).view()) + " x", "trailing characters"},
      {"NoFlags", [] {
         std::string p(write_item_page(page_of(0, 1)).view());
         // Cuts out the 41 characters of the flags member with its comma, which keeps the rest
         // valid JSON. If the sample's flags change, find returns npos and replace throws
         // std::out_of_range.
         p.replace(p.find("\"flags\":[\"EmailBreached\",\"ItemHasFiles\"],"), 41, "");
         return p;
       }(), "missing field `flags`"},
      {"NotAnArray", "{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    ItemPageCache cache;
    cache.pages.push_back(base::SecretBytes(base::as_bytes(c.page)));
    EXPECT_TRUE(read_cached_items(cache).empty()) << c.name;
    EXPECT_TRUE(cache.pages.empty()) << c.name;
    // read_cached_items gives just an empty list, so the reason is checked by reading the same
    // text directly.
    auto direct = read_item_page(c.page);
    ASSERT_FALSE(direct) << c.name;
    EXPECT_EQ(base::json::read_error_text(direct.error()), c.logged) << c.name;
  }
}

// --- Text helpers ---------------------------------------------------------

TEST(ExtraFieldLines, AppendsThreeLinesPerField) {
  std::string out = "head";
  append_extra_field_lines({}, out);
  EXPECT_EQ(out, "head");
  // Text values are quoted and escaped, even when empty, while the timestamp is a bare number. The
  // line break in the last name has to come out as \n, or the field would take more than its three
  // lines.
  std::vector<ItemExtraField> fields = {{"Nickname", ExtraFieldContent::make_text("Bob")},
                                        {"Born", ExtraFieldContent::make_timestamp(-5)},
                                        {"PIN", ExtraFieldContent::make_hidden("")},
                                        {"Two\nlines", ExtraFieldContent::make_totp("a\nb")}};
  append_extra_field_lines(fields, out);
  EXPECT_EQ(out,
            "head"
            "\n  - Nickname:Text(\n    \"Bob\",\n)"
            "\n  - Born:Timestamp(\n    -5,\n)"
            "\n  - PIN:Hidden(\n    \"\",\n)"
            // A name from another member cannot forge a line.
            "\n  - Two\\nlines:Totp(\n    \"a\\nb\",\n)");
}

// Only commas cut. Pieces are trimmed of Unicode white space, which takes in the no-break space
// but not the zero width space or the byte order mark, so those two stay. Repeats are kept as
// well.
TEST(SplitUrlList, CutsTrimsAndDropsEmptyPieces) {
  // Some literals are split before the letter a, because a hex escape would otherwise swallow it
  // as one more digit.
  struct Case {
    const char* input;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {",", {}},
      {" a , ,b,, ", {"a", "b"}},
      {"a b", {"a b"}},
      {"\xC2\xA0" "a\xE3\x80\x80", {"a"}},
      {"\xE2\x80\x8B" "a\xEF\xBB\xBF", {"\xE2\x80\x8B" "a\xEF\xBB\xBF"}},
      {"a,a", {"a", "a"}},
      {"a;b", {"a;b"}},
      {"\t\n https://x.example/a?b=c \r", {"https://x.example/a?b=c"}},
      {"\xE2\x80\xA8u\xE2\x80\x8A", {"u"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_url_list(c.input), c.want) << c.input;
}

// --- Conversions ----------------------------------------------------------

namespace kt = ostrel::kivo_types;

class ProtoRoundTrip : public ::testing::TestWithParam<std::pair<std::string, ItemData>> {};

// Goes from the record to the message to bytes and back. The messages are compared before the
// conversion back, so a failure shows whether the encoding or the conversion lost something.
TEST_P(ProtoRoundTrip, ComesBackThroughTheEncodedMessage) {
  ItemData data = GetParam().second;
  pb::Item msg = item_data_to_proto(data);
  auto bytes = kt::encode_item_proto(msg);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto decoded = kt::decode_item_proto(bytes->span());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(kt::messages_equal(*decoded, msg));
  auto back = item_data_from_proto(std::move(*decoded));
  ASSERT_TRUE(back) << back.error().message();
  // This holds for a login with urls only if it has autofill urls of its own; otherwise the
  // derived ones come back and the records differ.
  EXPECT_TRUE(*back == data) << base::json::to_json(*back) << "\n" << base::json::to_json(data);
}

// The first half of the pair names the case, so it must be unique and made of letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(EveryKind, ProtoRoundTrip, ::testing::ValuesIn(testing::sample_item_data()),
                         [](const auto& i) { return i.param.first; });

ItemData login_data(std::vector<std::string> urls, std::vector<AutofillUrl> autofill) {
  LoginItem l;
  l.urls = std::move(urls);
  l.autofill_urls = std::move(autofill);
  ItemData d;
  d.content = std::move(l);
  return d;
}

TEST(ItemDataToProto, DerivesAutofillUrlsOnlyWhenThereAreNone) {
  // Two urls and no autofill entries give one entry per url, in order, with mode Default. The urls
  // themselves stay.
  pb::Item two = item_data_to_proto(login_data({"U1", "U2"}, {}));
  const auto& l = two.content().login();
  ASSERT_EQ(l.autofill_urls_size(), 2);
  EXPECT_EQ(l.autofill_urls(1).url(), "U2");
  EXPECT_EQ(l.autofill_urls(1).mode(), pb::AutofillUrl::Default);
  EXPECT_EQ(l.urls_size(), 2);
  // One given entry is enough to stop the deriving: U1 and U2 are not added beside U3.
  pb::Item given = item_data_to_proto(login_data({"U1", "U2"}, {{"U3", AutofillUrlMode::Exact}}));
  ASSERT_EQ(given.content().login().autofill_urls_size(), 1);
  EXPECT_EQ(given.content().login().autofill_urls(0).url(), "U3");
  EXPECT_EQ(given.content().login().autofill_urls(0).mode(), pb::AutofillUrl::Exact);
  pb::Item none = item_data_to_proto(login_data({}, {}));
  EXPECT_EQ(none.content().login().autofill_urls_size(), 0);
  // Reading back gives the derived entries, not the record that was stored.
  auto back = item_data_from_proto(two);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<LoginItem>(back->content).autofill_urls.size(), 2u);
}

TEST(ItemDataToProto, KeepsPresenceAndNumbers) {
  ItemData d;
  d.content = NoteItem{};
  pb::Item note = item_data_to_proto(d);
  EXPECT_TRUE(note.has_metadata());
  EXPECT_EQ(note.content().content_case(), pb::Content::kNote);
  EXPECT_FALSE(note.metadata().has_custom_icon());
  EXPECT_FALSE(note.has_platform_specific());
  // An icon with no bytes is still an icon: it must be written as present, unlike the unset one
  // above. The same goes for platform data without an Android part.
  d.custom_icon = std::vector<std::uint8_t>{};
  d.platform_specific = PlatformSpecific{};
  d.extra_fields = {{"t", ExtraFieldContent::make_timestamp(-5)}, {"o", ExtraFieldContent::make_totp("s")}};
  pb::Item more = item_data_to_proto(d);
  EXPECT_TRUE(more.metadata().has_custom_icon());
  EXPECT_TRUE(more.has_platform_specific());
  EXPECT_FALSE(more.platform_specific().has_android());
  // A time before 1970 stays negative in whole seconds, with no fraction.
  EXPECT_EQ(more.extra_fields(0).timestamp().timestamp().seconds(), -5);
  EXPECT_EQ(more.extra_fields(0).timestamp().timestamp().nanos(), 0);
  EXPECT_EQ(more.extra_fields(1).totp().totp_uri(), "s");
  d.platform_specific = PlatformSpecific{AndroidSpecific{}};
  EXPECT_TRUE(item_data_to_proto(d).platform_specific().has_android());
  d.content = AliasItem{};
  EXPECT_EQ(item_data_to_proto(d).content().content_case(), pb::Content::kAlias);
  d.content = CreditCardItem{"", CardType::AmericanExpress, "", "", "", ""};
  // Pins the number written into the message. Stored items carry it, so reordering the enum would
  // change what they mean.
  EXPECT_EQ(item_data_to_proto(d).content().credit_card().card_type(), 4);
  d.content = WifiItem{"", "", WifiSecurity::WEP, {}};
  EXPECT_EQ(item_data_to_proto(d).content().wifi().security(), 4);
}

TEST(ItemDataFromProto, FillsAbsentPartsAndDropsWhatTheModelCannotHold) {
  pb::Item item;
  EXPECT_EQ(item_data_from_proto(item).error().message(), "Item content is missing or has an unknown content type");
  // Creates a content part with no kind chosen, which must fail just like a missing one.
  item.mutable_content();
  EXPECT_EQ(item_data_from_proto(item).error().message(), "Item content is missing or has an unknown content type");
  // The message can hold a number outside the enum. The model cannot, so 7 reads as Unspecified
  // and the item still opens.
  item.mutable_content()->mutable_credit_card()->set_card_type(static_cast<pb::CardType>(7));
  // Three incomplete or overfull fields: no value at all reads as empty text, a timestamp without
  // a time as 0, and 10 seconds with 500 nanos as 10.
  auto f1 = item.add_extra_fields();
  f1->set_field_name("none");
  auto f2 = item.add_extra_fields();
  f2->mutable_timestamp();
  auto f3 = item.add_extra_fields();
  f3->mutable_timestamp()->mutable_timestamp()->set_seconds(10);
  f3->mutable_timestamp()->mutable_timestamp()->set_nanos(500);
  auto r = item_data_from_proto(item);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "");
  EXPECT_FALSE(r->custom_icon);
  EXPECT_EQ(std::get<CreditCardItem>(r->content).card_type, CardType::Unspecified);
  EXPECT_EQ(r->extra_fields[0].content, ExtraFieldContent::make_text(""));
  EXPECT_EQ(r->extra_fields[1].content, ExtraFieldContent::make_timestamp(0));
  EXPECT_EQ(r->extra_fields[2].content, ExtraFieldContent::make_timestamp(10));
  item.mutable_content()->mutable_credit_card()->set_card_type(static_cast<pb::CardType>(-1));
  EXPECT_EQ(std::get<CreditCardItem>(item_data_from_proto(item)->content).card_type, CardType::Unspecified);
  // Content holds one kind at a time, so choosing wifi clears the credit card set before, and
  // login further down clears wifi.
  item.mutable_content()->mutable_wifi()->set_security(static_cast<pb::WifiSecurity>(5));
  EXPECT_EQ(std::get<WifiItem>(item_data_from_proto(item)->content).security, WifiSecurity::UnspecifiedWifiSecurity);
  item.mutable_content()->mutable_login()->add_autofill_urls()->set_mode(static_cast<pb::AutofillUrl_Mode>(7));
  EXPECT_EQ(std::get<LoginItem>(item_data_from_proto(item)->content).autofill_urls[0].mode, AutofillUrlMode::Default);
  // A content case added later arrives as an unknown field of Content.
  auto later = ostrel::kivo_types::decode_item_proto(std::vector<std::uint8_t>{0x12, 0x02, 0x52, 0x00});
  // Decoding has to succeed, since protobuf lets unknown fields pass. It is the conversion that
  // refuses, so an item of an unknown kind is not taken for an empty one.
  ASSERT_TRUE(later);
  EXPECT_FALSE(item_data_from_proto(*later));
}

}  // namespace
}  // namespace kivo
