#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "kivo/api/alias.h"
#include "kivo/api/common.h"
#include "kivo/api/error.h"
#include "kivo/api/event.h"
#include "kivo/api/extra_field.h"
#include "kivo/api/file.h"
#include "kivo/api/folder.h"
#include "kivo/api/invite.h"
#include "kivo/api/item.h"
#include "kivo/api/key.h"
#include "kivo/api/organization.h"
#include "kivo/api/session.h"
#include "kivo/api/share.h"
#include "kivo/api/telemetry.h"
#include "kivo/api/token.h"
#include "kivo/api/user.h"

namespace kivo::api {
namespace {

using base::json::from_json;
using base::json::to_json;

// Writes `value`, reads the text back as T and writes that again: both texts
// must agree, so the body reads as it was written.
template <class T>
std::string written_and_reread(const T& value) {
  std::string text = to_json(value);
  auto back = from_json<T>(text);
  if (!back) return "REREAD FAILED: " + back.error().message();
  std::string again = to_json(*back);
  if (again != text) return "REREAD DIFFERS: " + again;
  return text;
}

struct BodyCase {
  std::string_view name;
  std::function<std::string()> write;
  std::string_view want;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

const BodyCase kBodies[] = {
    {"CreatePendingFile",
     [] {
       return written_and_reread(CreatePendingFileRequest{"bWV0YQ==", chunk_count_for_size(10485760 + 1), 2});
     },
     R"({"Metadata":"bWV0YQ==","ChunkCount":2,"EncryptionVersion":2})"},
    {"LinkFilesNothingToRemove",
     [] { return written_and_reread(LinkFilesRequest{7, {FileToLink{"f1", "k1"}}, {}}); },
     R"({"ItemRevision":7,"FilesToAdd":[{"FileID":"f1","FileKey":"k1"}],"FilesToRemove":[]})"},
    {"TrashItems", [] { return written_and_reread(TrashItemsRequest{{{"i1", 3}, {"i2", 18446744073709551615u}}}); },
     R"({"Items":[{"ItemID":"i1","Revision":3},{"ItemID":"i2","Revision":18446744073709551615}]})"},
    {"ReportItemsRead",
     [] { return written_and_reread(ReportItemsReadRequest{{{"a", 1700000000}, {"b", 1700000000}}}); },
     R"({"ItemTimes":[{"ItemID":"a","Timestamp":1700000000},{"ItemID":"b","Timestamp":1700000000}]})"},
    {"UpdateVault", [] { return written_and_reread(UpdateVaultRequest{"Y29udGVudA==", 1, 4}); },
     R"({"Content":"Y29udGVudA==","ContentFormatVersion":1,"KeyRotation":4})"},
    {"UpdateShareMemberRoleNullExpiry", [] { return written_and_reread(UpdateShareMemberRoleRequest{"2", {}}); },
     R"({"ShareRoleID":"2","ExpireTime":null})"},
    {"DeleteFolders", [] { return written_and_reread(DeleteFoldersRequest{{"folder-1"}}); },
     R"({"FolderIDs":["folder-1"]})"},
    {"CreateCustomAlias",
     [] {
       return written_and_reread(CreateCustomAliasRequest{
           "pre\"fix\n", "signed.suffix", {-1, 9223372036854775807}, std::nullopt, CreateItemRequest{0, 7, "c", "k", {}}});
     },
     R"({"Prefix":"pre\"fix\n","SignedSuffix":"signed.suffix","MailboxIDs":[-1,9223372036854775807],)"
     R"("AliasName":null,"Item":{"KeyRotation":0,"ContentFormatVersion":7,"Content":"c","ItemKey":"k"}})"},
    {"CreateItemInFolder", [] { return written_and_reread(CreateItemRequest{2, 6, "c", "k", "fold"}); },
     R"({"KeyRotation":2,"ContentFormatVersion":6,"Content":"c","ItemKey":"k","FolderID":"fold"})"},
    {"CreateSessionLock",
     [] { return written_and_reread(CreateSessionLockRequest{base::SecretString("12\"34\n"), 900}); },
     R"({"LockCode":"12\"34\n","UnlockedSecs":900})"},
    {"SessionLockCode", [] { return written_and_reread(SessionLockCodeRequest{base::SecretString("1234")}); },
     R"({"LockCode":"1234"})"},
    {"ExtraPasswordSrpAuth", [] { return written_and_reread(ExtraPasswordSrpAuthRequest{"ZQ==", "cA==", "sid"}); },
     R"({"ClientEphemeral":"ZQ==","ClientProof":"cA==","SrpSessionID":"sid"})"},
    {"CreateTokenPlain",
     [] { return written_and_reread(CreatePersonalAccessTokenRequest{"ci", "a2V5", 1767225600, {"kivo"}, {}}); },
     R"({"Name":"ci","PersonalAccessTokenKey":"a2V5","ExpireTime":1767225600,"Products":["kivo"]})"},
    {"CreateTokenAgent",
     [] {
       return written_and_reread(
           CreatePersonalAccessTokenRequest{"bot", "a2V5", -1, {"kivo"}, PersonalAccessTokenFlags{true}});
     },
     R"({"Name":"bot","PersonalAccessTokenKey":"a2V5","ExpireTime":-1,"Products":["kivo"],"Flags":{"KivoAgent":true}})"},
    {"RenewToken", [] { return written_and_reread(RenewPersonalAccessTokenRequest{1767225600}); },
     R"({"ExpireTime":1767225600})"},
    {"TokenSession",
     [] { return written_and_reread(PersonalAccessTokenSessionRequest{base::SecretString("pat_0123")}); },
     R"({"Token":"pat_0123"})"},
    {"MonitorVaultAction",
     [] { return written_and_reread(PatMonitorCreateApiRequest{{{"v1", std::nullopt, 2, "cGF5"}}}); },
     R"({"Records":[{"VaultID":"v1","ObjectID":null,"Action":2,"Payload":"cGF5"}]})"},
    {"MonitorItemAction", [] { return written_and_reread(PatMonitorCreateApiRequest{{{"v1", "i1", 20, "cGF5"}}}); },
     R"({"Records":[{"VaultID":"v1","ObjectID":"i1","Action":20,"Payload":"cGF5"}]})"},
    {"UserKeysFile",
     [] {
       return written_and_reread(std::vector<LockedUserKey>{{"k1", "-----BEGIN-----", {}, {}, true, true},
                                                            {"k2", "pk", "tok", "sig", false, false}});
     },
     R"([{"id":"k1","private_key":"-----BEGIN-----","token":null,"signature":null,"primary":true,"active":true},)"
     R"({"id":"k2","private_key":"pk","token":"tok","signature":"sig","primary":false,"active":false}])"},
    {"PassphrasesFile",
     [] {
       std::vector<SerializedKeyPassphrase> list;
       list.push_back(serialize_key_passphrase("k1", base::SecretBytes::from_string("pass")));
       return written_and_reread(list);
     },
     R"([{"key_id":"k1","passphrase":"cGFzcw=="}])"},
    {"OrganizationCopyWithDefaultPolicy",
     [] {
       auto info = from_json<GetOrganizationResponse>(
           R"({"Organization":{"CanUpdate":false,"Settings":{"ShareMode":1,"ShareAcceptMode":0,"ItemShareMode":200,)"
           R"("PublicLinkMode":0,"ForceLockSeconds":4294967295,"ExportMode":1,"VaultCreateMode":2,)"
           R"("AliasCreateMode":0,"Extra":{"x":1}},"Other":[]}})");
       return info ? written_and_reread(info->organization) : info.error().message();
     },
     R"({"CanUpdate":false,"Settings":{"ShareMode":1,"ShareAcceptMode":0,"ItemShareMode":200,"PublicLinkMode":0,)"
     R"("ForceLockSeconds":4294967295,"ExportMode":1,"PasswordPolicy":{"RandomPasswordAllowed":true,)"
     R"("RandomPasswordMinLength":null,"RandomPasswordMaxLength":null,"RandomPasswordMustIncludeNumbers":null,)"
     R"("RandomPasswordMustIncludeSymbols":null,"RandomPasswordMustIncludeUppercase":null,)"
     R"("MemorablePasswordAllowed":true,"MemorablePasswordMinWords":null,"MemorablePasswordMaxWords":null,)"
     R"("MemorablePasswordMustCapitalize":null,"MemorablePasswordMustIncludeNumbers":null},)"
     R"("VaultCreateMode":2,"AliasCreateMode":0}})"},
};

class RequestBody : public testing::TestWithParam<BodyCase> {};

TEST_P(RequestBody, WrittenByteForByte) { EXPECT_EQ(GetParam().write(), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(All, RequestBody, testing::ValuesIn(kBodies),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(RequestBody, GroupListIsIndented) {
  GroupResponse with_address;
  with_address.id = "g1";
  with_address.name = "Admins";
  with_address.address = Address{"a1", "admins@example.test", {}};
  GroupResponse without;
  without.id = "g2";
  without.name = "Ops";
  EXPECT_EQ(serialize_group_list({group_list_entry(with_address), group_list_entry(without)}),
            "{\n  \"groups\": [\n    {\n      \"id\": \"g1\",\n      \"name\": \"Admins\",\n"
            "      \"email\": \"admins@example.test\"\n    },\n    {\n      \"id\": \"g2\",\n"
            "      \"name\": \"Ops\",\n      \"email\": null\n    }\n  ]\n}");
  EXPECT_EQ(serialize_group_list({}), "{\n  \"groups\": []\n}");
}

TEST(RequestBody, ChunkCountRoundsUp) {
  EXPECT_EQ(chunk_count_for_size(0), 0u);
  EXPECT_EQ(chunk_count_for_size(1), 1u);
  EXPECT_EQ(chunk_count_for_size(10485760), 1u);
  EXPECT_EQ(chunk_count_for_size(10485761), 2u);
}

// Answers as the service sends them: extra keys, nulls, absent optional keys.
TEST(ServiceAnswer, ShareListWithUnknownKeysAndNulls) {
  auto r = from_json<GetSharesResponse>(R"({
    "Code": 1000,
    "Shares": [
      {"ShareID": "s1", "AddressID": "a1", "VaultID": "v1", "TargetType": 1, "TargetID": "v1",
       "Owner": true, "Permission": 65535, "ShareRoleID": "1", "Content": "Y29udGVudA==",
       "ContentKeyRotation": 255, "ContentFormatVersion": 1, "ExpireTime": null, "CreateTime": -5,
       "GroupID": null, "Shared": false, "NewUserInvitesReady": 0, "Members": [{"x": [1, {"y": null}]}]},
      {"ShareID": "s2", "AddressID": "a1", "VaultID": "v2", "TargetType": 2, "TargetID": "i9",
       "Owner": false, "Permission": 6, "ShareRoleID": "2", "CreateTime": 1700000000, "Flags": 3}
    ],
    "Total": 2
  })");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->shares.size(), 2u);
  EXPECT_EQ(r->shares[0].content_key_rotation, 255);
  EXPECT_EQ(r->shares[0].expire_time, std::nullopt);
  EXPECT_EQ(r->shares[0].create_time, -5);
  EXPECT_EQ(r->shares[0].flags, 0u);
  EXPECT_EQ(r->shares[1].content, std::nullopt);
  EXPECT_EQ(r->shares[1].flags, 3u);

  auto bad = from_json<GetSharesResponse>(R"({"Shares":[{"ShareID":"s","AddressID":"a","VaultID":"v",)"
                                          R"("TargetType":1,"TargetID":"v","Owner":true,"Permission":65536}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value: integer `65536`, expected u16 at line 1 column 117");
}

TEST(ServiceAnswer, FolderPagesAndItems) {
  auto page = from_json<ListFoldersResponse>(
      R"({"Folders":{"Folders":[{"VaultID":"v","FolderID":"f1","ParentFolderID":null,"KeyRotation":0,)"
      R"("FolderKey":"a2V5","ContentFormatVersion":2,"Content":"Yw==","Unknown":{"deep":[[]]}},)"
      R"({"VaultID":"v","FolderID":"f2","ParentFolderID":"f1","KeyRotation":255,"FolderKey":"a2V5",)"
      R"("ContentFormatVersion":1,"Content":"Yw=="}],"LastToken":""},"Code":1000})");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->folders.folders.size(), 2u);
  EXPECT_EQ(page->folders.folders[0].parent_folder_id, std::nullopt);
  EXPECT_EQ(page->folders.folders[1].parent_folder_id, "f1");
  EXPECT_EQ(page->folders.last_token, "");

  auto list_instead_of_page = from_json<ListFoldersResponse>(R"({"Folders":[]})");
  ASSERT_FALSE(list_instead_of_page);
  EXPECT_EQ(list_instead_of_page.error().message(),
            "invalid length 0, expected struct FoldersWrapper with 2 elements at line 1 column 13");

  auto items = from_json<GetItemsResponse>(
      R"({"Items":{"RevisionsData":[{"ItemID":"i","Revision":18446744073709551615,"ContentFormatVersion":-1,)"
      R"("KeyRotation":1,"Content":"Yw==","ItemKey":null,"State":2,"Flags":8,"CreateTime":1,"ModifyTime":2,)"
      R"("ShareID":"ignored"}],"LastToken":null}})");
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_EQ(items->items.revisions_data[0].revision, 18446744073709551615u);
  EXPECT_FALSE(items->items.revisions_data[0].pinned);
  EXPECT_EQ(items->items.revisions_data[0].item_key, std::nullopt);

  // The positional form of an item revision may leave `Pinned` off the end.
  auto positional = from_json<ItemRevision>(R"(["i",1,1,0,"c",null,1,0,null,1,2,null,null])");
  ASSERT_TRUE(positional) << positional.error().message();
  auto short_form = from_json<ItemRevision>(R"(["i",1,1,0,"c",null,1,0,null,1,2,null])");
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().message(),
            "invalid length 12, expected struct ItemRevision with 14 elements at line 1 column 38");
}

TEST(ServiceAnswer, AddressesWithIntegerBooleans) {
  auto r = from_json<GetRes>(
      R"({"Code":1000,"Addresses":[{"ID":"a1","Email":"me@example.test","Status":1,"Keys":[)"
      R"({"ID":"k1","PrivateKey":"pk","Token":"t","Signature":null,"Primary":1,"Active":0,"Flags":3}]}]})");
  ASSERT_TRUE(r) << r.error().message();
  const Key& k = r->addresses[0].keys[0];
  EXPECT_TRUE(k.primary);
  EXPECT_FALSE(k.active);
  EXPECT_EQ(k.token, "t");
  EXPECT_EQ(k.signature, std::nullopt);

  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"ID":"k","PrivateKey":"p","Primary":2,"Active":0})", "invalid bool value: 2 at line 1 column 38"},
      {R"({"ID":"k","PrivateKey":"p","Primary":true,"Active":0})",
       "invalid type: boolean `true`, expected i32 at line 1 column 41"},
      {R"({"ID":"k","PrivateKey":"p","Primary":1,"Primary":1})", "duplicate field `Primary` at line 1 column 48"},
  };
  for (const auto& [input, want] : bad) {
    auto key = from_json<Key>(input);
    ASSERT_FALSE(key) << input;
    EXPECT_EQ(key.error().message(), want);
  }
}

TEST(ServiceAnswer, UserAccessWithPlan) {
  auto r = from_json<GetUserInfoResponse>(
      R"({"Code":1000,"Access":{"Plan":{"Type":"plus","InternalName":"kivo2023","DisplayName":"Kivo Plus",)"
      R"("ManageSubscription":true,"SubscriptionEnd":null,"SubscriptionRenewal":false,"HideUpgrade":false,)"
      R"("VaultLimit":null,"ManageAlias":true,"StorageAllowed":true,"StorageMaxFileSize":104857600,)"
      R"("StorageUsed":5242879,"StorageQuota":1073741824,"FutureField":{"a":1}},)"
      R"("Monitor":{"OstrelAddress":true,"Aliases":false},"PendingInvites":65535,"WaitingNewUserInvites":0,)"
      R"("UserData":{"DefaultShareID":null,"AliasSyncEnabled":false,"PendingAliasToSync":0}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->access.plan.plan_type, PlanType::Plus);
  EXPECT_EQ(r->access.plan.vault_limit, std::nullopt);
  EXPECT_EQ(r->access.plan.storage_used / 1048576, 4u);
  EXPECT_EQ(r->access.pending_invites, 65535);

  auto wrong_case = from_json<KivoPlan>(R"({"Type":"Plus"})");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message(),
            "unknown variant `Plus`, expected one of `free`, `plus`, `business` at line 1 column 14");
  auto object_form = from_json<PlanType, PlanTypeCodec>(R"({"free":null})");
  ASSERT_TRUE(object_form);
  EXPECT_EQ(*object_form, PlanType::Free);
}

TEST(ServiceAnswer, EventStreams) {
  auto core = from_json<CoreEventsResponse>(R"({"EventID":"e2","More":1,"User":{"Keys":[1,"x",null,{"A":[2]}]},"Refresh":0})");
  ASSERT_TRUE(core) << core.error().message();
  ASSERT_TRUE(core->user);
  EXPECT_EQ(core->user->keys.size(), 4u);
  auto no_user = from_json<CoreEventsResponse>(R"({"EventID":"e","More":0,"User":{}})");
  ASSERT_TRUE(no_user);
  EXPECT_TRUE(no_user->user->keys.empty());
  auto null_keys = from_json<CoreEventsResponse>(R"({"EventID":"e","More":0,"User":{"Keys":null}})");
  ASSERT_FALSE(null_keys);
  EXPECT_EQ(null_keys.error().message(), "invalid type: null, expected a sequence at line 1 column 43");

  auto sync = from_json<GetEventsResponse>(
      R"({"Code":1000,"Events":{"LastEventID":"e9","ItemsUpdated":[{"EventToken":"t","ItemID":"i","ShareID":"s"}],)"
      R"("ItemsDeleted":[],"AliasNoteChanged":[],"SharesCreated":[],"SharesUpdated":[],"SharesDeleted":[],)"
      R"("FoldersUpdated":[],"FoldersDeleted":[],"InvitesChanged":{"EventToken":"it"},"GroupInvitesChanged":null,)"
      R"("SharesWithInvitesToCreate":[],"RefreshUser":true,"EventsPending":false,"FullRefresh":false}})"
      "\n");
  ASSERT_TRUE(sync) << sync.error().message();
  EXPECT_EQ(sync->events.items_updated[0], (SyncEventShareItemOutput{"s", "i", "t"}));
  EXPECT_EQ(sync->events.invites_changed, SyncEventChangedWithTokenOutput{"it"});
  EXPECT_EQ(sync->events.group_invites_changed, std::nullopt);
  EXPECT_TRUE(sync->events.refresh_user);

  auto empty_marker = from_json<Events>(
      R"({"LastEventID":"e","ItemsUpdated":[],"ItemsDeleted":[],"AliasNoteChanged":[],"SharesCreated":[],)"
      R"("SharesUpdated":[],"SharesDeleted":[],"FoldersUpdated":[],"FoldersDeleted":[],"BreachUpdate":{}})");
  ASSERT_FALSE(empty_marker);
  EXPECT_EQ(empty_marker.error().message(), "missing field `EventToken` at line 1 column 191");
  auto no_id = from_json<GetLastEventIdResponse>("[]");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(),
            "invalid length 0, expected struct GetLastEventIdResponse with 1 element at line 1 column 2");
}

TEST(ServiceAnswer, TokenPagesAndSessions) {
  auto page = from_json<ListPersonalAccessTokensResponse>(
      R"({"PersonalAccessTokens":{"PersonalAccessTokens":[)"
      R"({"PersonalAccessTokenID":"p1","Name":"ci","PersonalAccessTokenKey":"a2V5","ExpireTime":null,)"
      R"("CreateTime":1,"ModifyTime":2,"Flags":null,"Token":"skipped"},)"
      R"({"PersonalAccessTokenID":"p2","Name":"bot","PersonalAccessTokenKey":"a2V5","CreateTime":1,)"
      R"("ModifyTime":2,"Flags":{"KivoAgent":true,"Other":5}},)"
      R"({"PersonalAccessTokenID":"p3","Name":"x","PersonalAccessTokenKey":"a2V5","CreateTime":1,)"
      R"("ModifyTime":2,"Flags":{}}],"Total":-3,"LastToken":"next"}})");
  ASSERT_TRUE(page) << page.error().message();
  const auto& tokens = page->personal_access_tokens.personal_access_tokens;
  EXPECT_FALSE(tokens[0].is_agent());
  EXPECT_TRUE(tokens[1].is_agent());
  EXPECT_FALSE(tokens[2].is_agent());
  EXPECT_EQ(page->personal_access_tokens.total, -3);

  auto six = from_json<list::PersonalAccessTokenData>(R"(["p","n","k",null,1,2])");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().message(),
            "invalid length 6, expected struct PersonalAccessTokenData with 7 elements at line 1 column 22");

  auto created = from_json<CreatePersonalAccessTokenResponseData>(
      R"({"PersonalAccessToken":{"PersonalAccessTokenID":"p","Name":"n","PersonalAccessTokenKey":"k",)"
      R"("CreateTime":1,"ModifyTime":2,"Flags":{"KivoAgent":true}}})");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "missing field `Token` at line 1 column 149");

  auto session = from_json<PersonalAccessTokenSessionResponse>(
      R"({"Code":1000,"Session":["uid","access","refresh",null,null,[]]})");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->session.access_token, std::string_view("access"));
  EXPECT_EQ(session->session.access_expiration_time, std::nullopt);

  auto fork = from_json<SessionForkResponse>(R"({"userCode":"a","selector":"b"})");
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().message(), "missing field `UserCode` at line 1 column 31");
}

TEST(ServiceAnswer, OrganizationSettingCodes) {
  auto settings = [](std::string_view vault_mode, std::string_view share_accept) {
    return from_json<OrganizationSettings>(std::string(R"({"ShareMode":0,"ShareAcceptMode":)") +
                                           std::string(share_accept) +
                                           R"(,"ItemShareMode":0,"PublicLinkMode":0,"ForceLockSeconds":0,)"
                                           R"("ExportMode":0,"PasswordPolicy":null,"VaultCreateMode":)" +
                                           std::string(vault_mode) + R"(,"AliasCreateMode":0})");
  };
  auto ok = settings("2", "1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->password_policy, OrganizationPasswordPolicy{});
  auto vault = settings("3", "1");
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().message(), "Invalid OrganizationVaultCreateMode value: 3 at line 1 column 149");
  auto accept = settings("0", "2");
  ASSERT_FALSE(accept);
  EXPECT_EQ(accept.error().message(), "Invalid OrganizationShareMode value: 2 at line 1 column 34");
  auto wide = settings("256", "0");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "invalid value: integer `256`, expected u8 at line 1 column 151");
}

TEST(ResponseCodes, ErrorBodiesGiveCodeOrNone) {
  const std::pair<std::string_view, std::int32_t> cases[] = {
      {R"({"Code":300008,"Error":"Session locked","Details":{"a":[1]}})", 300008},
      {R"({"Code":2001})", 2001},
      {"[2000]", 2000},
      {"{\"Code\":2120}\n", 2120},
      {R"({"Code":1000})", kNoCode},
      {R"({"Code":2012})", kNoCode},
      {R"({"Code":1999})", kNoCode},
      {R"({"Code":"2000"})", kNoCode},
      {R"({"Code":2000.0})", kNoCode},
      {R"({"Code":2001,"Code":2001})", kNoCode},
      {R"({"Error":"x"})", kNoCode},
      {"[]", kNoCode},
      {"[2000,1]", kNoCode},
      {"", kNoCode},
      {"<html>Bad gateway</html>", kNoCode},
      {R"({"Code":2001} x)", kNoCode},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(api_error_code_number(body), want) << body;
  EXPECT_EQ(api_response_codes().size(), 65u);
  EXPECT_EQ(api_response_code_name(ApiResponseCode::SessionLocked), "SessionLocked");
  EXPECT_EQ(format_api_error_code(ApiResponseCode::InvalidValue), "InvalidValue");
  EXPECT_FALSE(api_response_code_from_number(2506));
  EXPECT_TRUE(api_response_code_from_number(2511));
}

TEST(ResponseCodes, UnknownCodeMessageListsAllCodes) {
  auto r = from_json<OstrelApiError>(R"({"Code":1000})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid value: 1000, expected one of: 300001, 300002, 300003, 300004, 300005, 300006, 300007, 300008, "
            "300009, 2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 2120, 2021, 2022, "
            "2023, 2024, 2025, 2026, 2027, 2028, 2029, 2030, 2031, 2032, 2033, 2050, 2051, 2052, 2053, 2054, 2055, "
            "2056, 2057, 2058, 2059, 2060, 2061, 2062, 2063, 2064, 2065, 2500, 2501, 2502, 2503, 2504, 2505, 2511, "
            "2512, 2900, 2901, 2902, 2903, 2904, 2905 at line 1 column 13");
  auto wide = from_json<OstrelApiError>(R"({"Code":2147483648})");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "invalid value: integer `2147483648`, expected i32 at line 1 column 18");
}

TEST(ResponseCodes, FailuresAndResultCodes) {
  base::Error locked = api_failure_error("423", R"({"Code":300008})");
  EXPECT_EQ(locked.message(), "Could not perform operation. Reason: SessionLocked");
  EXPECT_TRUE(is_session_locked(locked));
  base::Error none = api_failure_error("500 Internal Server Error", "oops");
  EXPECT_EQ(none.message(), "Invalid status code: 500 Internal Server Error");
  EXPECT_FALSE(is_session_locked(none));
  EXPECT_EQ(kSessionLockedNotice, "Session is locked. Please unlock your session and try again.");

  EXPECT_TRUE(check_result_code(1000));
  auto bad = check_result_code(1001);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid result code: 1001");
  auto negative = from_json<CodeResponse>(R"({"Code":-1})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "invalid value: integer `-1`, expected u32 at line 1 column 10");

  auto token_error = from_json<ApiErrorResponse>(R"({"Error":"Invalid or expired personal access token"})");
  ASSERT_FALSE(token_error);
  EXPECT_EQ(token_error.error().message(), "missing field `Code` at line 1 column 52");
}

TEST(SharedTypes, TextForms) {
  EXPECT_EQ(to_debug_string(Permission{0}), "Permission { value: 0, flags: [] }");
  EXPECT_EQ(to_debug_string(Permission{0x41}), "Permission { value: 65, flags: [Admin] }");
  EXPECT_EQ(to_debug_string(Permission{0x3F}),
            "Permission { value: 63, flags: [Admin, Read, Create, Update, Trash, Delete] }");
  EXPECT_EQ(to_debug_string(ItemId{"a\"b"}), "ItemId(\"a\\\"b\")");
  EXPECT_EQ(to_debug_string(std::optional<ItemId>()), "None");
  EXPECT_EQ(to_debug_string(std::optional<ItemId>(ItemId{"x"})), "Some(ItemId(\"x\"))");
  EXPECT_EQ(target_type_name(TargetType::Folder), "Folder");
  EXPECT_EQ(pat_monitor_action_name(pat_monitor_action_from_code(31)), "ItemRead");
  EXPECT_EQ(pat_monitor_action_name(pat_monitor_action_from_code(4294967296)), "Unknown");
  EXPECT_EQ(item_type_name(ItemContentKind::SshKey), "ssh_key");
}

TEST(SharedTypes, TargetTypesAndMembers) {
  for (std::uint8_t code : {0, 4, 255}) {
    auto t = target_type_from_code(code);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "Invalid target type: " + std::to_string(code));
  }
  EXPECT_EQ(target_type_from_code(3), TargetType::Folder);

  ShareMemberResponse owner{"s", "Name", "e@x", true, 3, 2, "3", false};
  auto m = share_member_from_response(owner);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role.kind, ShareRole::Kind::Owner);
  EXPECT_EQ(m->target_type, TargetType::Folder);

  for (std::string_view id : {"01", "4", ""}) {
    ShareMemberResponse custom{"s", "n", "e", false, 1, 6, std::string(id), true};
    auto c = share_member_from_response(custom);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->role, (ShareRole{ShareRole::Kind::Custom, std::string(id), 6}));
    EXPECT_EQ(share_role_permission(c->role), 6);
  }
  EXPECT_EQ(share_role_permission(ShareRole{ShareRole::Kind::Editor, {}, 0}), 62);

  ShareMemberResponse bad{"s", "n", "e", false, 9, 0, "1", false};
  auto b = share_member_from_response(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Invalid target type");
  ASSERT_NE(b.error().cause(), nullptr);
  EXPECT_EQ(b.error().cause()->message(), "Invalid target type: 9");
}

TEST(SharedTypes, PrimaryKeyFirst) {
  std::vector<PublicAddressKeyResponse> keys{{"a", 0}, {"b", 1}, {"c", 1}};
  order_primary_first(keys);
  EXPECT_EQ(keys, (std::vector<PublicAddressKeyResponse>{{"b", 1}, {"a", 0}, {"c", 1}}));
  std::vector<PublicAddressKeyResponse> none{{"a", 0}, {"b", 2}};
  order_primary_first(none);
  EXPECT_EQ(none, (std::vector<PublicAddressKeyResponse>{{"a", 0}, {"b", 2}}));
}

TEST(SharedTypes, PassphraseDecoding) {
  auto ok = decode_key_passphrase(serialize_key_passphrase("k", base::SecretBytes::from_string("pw")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->view(), "pw");
  auto unpadded = decode_key_passphrase(SerializedKeyPassphrase{"k", base::SecretString("cHc")});
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().message(), "failed to decode passphrase");
}

struct PolicyCase {
  std::string_view name;
  PasswordPolicyRequest request;
  std::string_view want;  // empty: allowed
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

OrganizationPasswordPolicy strict_policy() {
  OrganizationPasswordPolicy p;
  p.random_password_min_length = 20;
  p.random_password_max_length = 20;
  p.random_password_must_include_numbers = true;
  p.random_password_must_include_symbols = std::nullopt;
  p.random_password_must_include_uppercase = true;
  p.memorable_password_min_words = 4;
  p.memorable_password_max_words = 6;
  p.memorable_password_must_capitalize = true;
  p.memorable_password_must_include_numbers = false;
  return p;
}

using Kind = PasswordPolicyRequest::Kind;
const PolicyCase kPolicyCases[] = {
    {"RandomAtLimits", {Kind::Random, 20, true, true, false, false}, ""},
    {"RandomTooShort", {Kind::Random, 19, true, true, false, false},
     "Your organization requires random passwords to be at least 20 characters long"},
    {"RandomTooLong", {Kind::Random, 21, true, true, false, false},
     "Your organization requires random passwords to be at most 20 characters long"},
    {"RandomNoNumbers", {Kind::Random, 20, false, true, false, false},
     "Your organization requires random passwords to include numbers"},
    {"RandomNoUppercase", {Kind::Random, 20, true, false, false, false},
     "Your organization requires random passwords to include uppercase characters"},
    {"MemorableOk", {Kind::Memorable, 4, false, false, false, true}, ""},
    {"MemorableFewWords", {Kind::Memorable, 3, false, false, false, true},
     "Your organization requires memorable passwords to have at least 4 words"},
    {"MemorableManyWords", {Kind::Memorable, 7, false, false, false, true},
     "Your organization requires memorable passwords to have at most 6 words"},
    {"MemorableNotCapitalised", {Kind::Memorable, 5, false, false, false, false},
     "Your organization requires memorable passwords to capitalise words"},
};

class PasswordPolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(PasswordPolicy, FirstBrokenRule) {
  auto r = check_password_policy(GetParam().request, strict_policy());
  EXPECT_EQ(r ? std::string() : r.error().message(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, PasswordPolicy, testing::ValuesIn(kPolicyCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PasswordPolicy, ForbiddenKindIsReportedFirst) {
  OrganizationPasswordPolicy p = strict_policy();
  p.random_password_allowed = false;
  p.memorable_password_allowed = false;
  auto random = check_password_policy({Kind::Random, 5}, p);
  ASSERT_FALSE(random);
  EXPECT_EQ(random.error().message(), "Your organization does not allow generating random passwords");
  auto memorable = check_password_policy({Kind::Memorable, 1}, p);
  ASSERT_FALSE(memorable);
  EXPECT_EQ(memorable.error().message(), "Your organization does not allow generating memorable passwords");
}

}  // namespace
}  // namespace kivo::api

namespace kivo::api {
namespace {

TEST(ExtraFieldType, KindsFromTemplateText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" Hidden ", "hidden"},
      {"TOTP", "totp"},
      {"Text", "text"},
      {"\xC2\xA0text\t", "text"},
      {"timestamp", "Invalid field type 'timestamp'. Valid types: text, hidden, totp"},
      {" nope ", "Invalid field type ' nope '. Valid types: text, hidden, totp"},
      {"", "Invalid field type ''. Valid types: text, hidden, totp"},
  };
  for (const auto& [text, want] : cases) {
    auto kind = parse_extra_field_type(text);
    std::string got = !kind ? kind.error().message()
                      : *kind == ExtraFieldKind::Text   ? "text"
                      : *kind == ExtraFieldKind::Hidden ? "hidden"
                                                        : "totp";
    EXPECT_EQ(got, want) << text;
  }
  auto bad = extra_field_from_template(TemplateExtraField{"timestamp", "Born", base::SecretString("1990")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid extra field 'Born'");
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "Invalid field type 'timestamp'. Valid types: text, hidden, totp");
  auto ok = extra_field_from_template(TemplateExtraField{"Hidden", "PIN", base::SecretString("1234")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, ExtraFieldKind::Hidden);
  EXPECT_EQ(ok->value, std::string_view("1234"));
}

TEST(ReportOutput, InMemoryNamesInOrder) {
  auto page = from_json<OrganizationReportResponse>(
      R"({"Report":{"MemberReports":[{"PrimaryEmail":"a@x","CustomEmailBreachCount":{"BreachEmailCount":1,)"
      R"("TotalBreachCount":2},"AddressBreachCount":{"BreachEmailCount":0,"TotalBreachCount":0},)"
      R"("ItemsReport":{"OwnedVaultCount":1,"OwnedItemCount":2,"AccessibleVaultCount":3,"AccessibleItemCount":4},)"
      R"("MonitorReport":null,"LastActivityTime":0}],"TotalMemberCount":1}})");
  ASSERT_TRUE(page) << page.error().message();
  base::json::Writer w;
  write_report_output(w, page->report);
  EXPECT_EQ(w.take(),
            R"({"member_reports":[{"primary_email":"a@x","custom_email_breach_count":{"breach_email_count":1,)"
            R"("total_breach_count":2},"address_breach_count":{"breach_email_count":0,"total_breach_count":0},)"
            R"("items_report":{"owned_vault_count":1,"owned_item_count":2,"accessible_vault_count":3,)"
            R"("accessible_item_count":4},"monitor_report":null,"last_activity_time":0}],"total_member_count":1})");
  auto quoted_id = from_json<MonitorReport>(R"({"UserID":"12"})");
  ASSERT_FALSE(quoted_id);
  EXPECT_EQ(quoted_id.error().message(), "invalid type: string \"12\", expected i64 at line 1 column 14");
}

}  // namespace
}  // namespace kivo::api
