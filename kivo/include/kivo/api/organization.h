// The user's organization (settings, password policy), its member report and
// its groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "kivo/api/key.h"

namespace kivo::api {

// Setting codes. Each travels as an integer that must first fit u8; codes the
// enumeration does not list fail with "Invalid <Enumeration> value: {}".
enum class OrganizationShareMode : std::uint8_t { Unrestricted = 0, Restricted = 1 };
enum class OrganizationExportMode : std::uint8_t { Anyone = 0, Admins = 1 };
enum class OrganizationVaultCreateMode : std::uint8_t { AllUsers = 0, OnlyAdmins = 1, OnlyPersonalVault = 2 };
enum class OrganizationAliasCreateMode : std::uint8_t { Allowed = 0, Forbidden = 1 };

base::Result<OrganizationShareMode> organization_share_mode_from_int(std::uint8_t code);
base::Result<OrganizationExportMode> organization_export_mode_from_int(std::uint8_t code);
base::Result<OrganizationVaultCreateMode> organization_vault_create_mode_from_int(std::uint8_t code);
base::Result<OrganizationAliasCreateMode> organization_alias_create_mode_from_int(std::uint8_t code);

// Codec of a setting code: u8 first, then the enumeration's own mapping.
template <class E, base::Result<E> (*FromInt)(std::uint8_t)>
struct OrganizationCodeCodec {
  static base::Result<E> read(base::json::Reader& r) {
    auto code = r.read_integer<std::uint8_t>();
    if (!code) return std::unexpected(std::move(code.error()));
    return FromInt(*code);
  }
  static void write(base::json::Writer& w, E v) { w.integer(static_cast<std::uint8_t>(v)); }
};

// Limits on the passwords generated for the user; none imposes nothing, and
// of the optional booleans only true imposes a rule. The default (no policy
// sent) allows both kinds and limits nothing.
struct OrganizationPasswordPolicy {
  bool random_password_allowed = true;
  std::optional<std::uint32_t> random_password_min_length;
  std::optional<std::uint32_t> random_password_max_length;
  std::optional<bool> random_password_must_include_numbers;
  std::optional<bool> random_password_must_include_symbols;
  std::optional<bool> random_password_must_include_uppercase;
  bool memorable_password_allowed = true;
  std::optional<std::uint32_t> memorable_password_min_words;
  std::optional<std::uint32_t> memorable_password_max_words;
  std::optional<bool> memorable_password_must_capitalize;
  std::optional<bool> memorable_password_must_include_numbers;

  bool operator==(const OrganizationPasswordPolicy&) const = default;
  static auto json_record() {
    using namespace base::json;
    using R = OrganizationPasswordPolicy;
    return record<R>("OrganizationPasswordPolicy", field("RandomPasswordAllowed", &R::random_password_allowed),
                     field("RandomPasswordMinLength", &R::random_password_min_length),
                     field("RandomPasswordMaxLength", &R::random_password_max_length),
                     field("RandomPasswordMustIncludeNumbers", &R::random_password_must_include_numbers),
                     field("RandomPasswordMustIncludeSymbols", &R::random_password_must_include_symbols),
                     field("RandomPasswordMustIncludeUppercase", &R::random_password_must_include_uppercase),
                     field("MemorablePasswordAllowed", &R::memorable_password_allowed),
                     field("MemorablePasswordMinWords", &R::memorable_password_min_words),
                     field("MemorablePasswordMaxWords", &R::memorable_password_max_words),
                     field("MemorablePasswordMustCapitalize", &R::memorable_password_must_capitalize),
                     field("MemorablePasswordMustIncludeNumbers", &R::memorable_password_must_include_numbers));
  }
};

// `null` gives the default policy, like an absent key; the policy is always written as an object.
struct PasswordPolicyCodec {
  static base::Result<OrganizationPasswordPolicy> read(base::json::Reader& r);
  static void write(base::json::Writer& w, const OrganizationPasswordPolicy& p) { base::json::write_record(w, p); }
};

struct OrganizationSettings {
  OrganizationShareMode share_mode = OrganizationShareMode::Unrestricted;
  OrganizationShareMode share_accept_mode = OrganizationShareMode::Unrestricted;
  std::uint8_t item_share_mode = 0;
  std::uint8_t public_link_mode = 0;
  std::uint32_t force_lock_seconds = 0;
  OrganizationExportMode export_mode = OrganizationExportMode::Anyone;
  OrganizationPasswordPolicy password_policy;
  OrganizationVaultCreateMode vault_create_mode = OrganizationVaultCreateMode::AllUsers;
  OrganizationAliasCreateMode alias_create_mode = OrganizationAliasCreateMode::Allowed;

  bool operator==(const OrganizationSettings&) const = default;
  static auto json_record() {
    using namespace base::json;
    using R = OrganizationSettings;
    using ShareModeCodec = OrganizationCodeCodec<OrganizationShareMode, organization_share_mode_from_int>;
    using ExportModeCodec = OrganizationCodeCodec<OrganizationExportMode, organization_export_mode_from_int>;
    using VaultModeCodec =
        OrganizationCodeCodec<OrganizationVaultCreateMode, organization_vault_create_mode_from_int>;
    using AliasModeCodec =
        OrganizationCodeCodec<OrganizationAliasCreateMode, organization_alias_create_mode_from_int>;
    return record<R>("OrganizationSettings", field<ShareModeCodec>("ShareMode", &R::share_mode),
                     field<ShareModeCodec>("ShareAcceptMode", &R::share_accept_mode),
                     field("ItemShareMode", &R::item_share_mode), field("PublicLinkMode", &R::public_link_mode),
                     field("ForceLockSeconds", &R::force_lock_seconds),
                     field<ExportModeCodec>("ExportMode", &R::export_mode),
                     defaulted<PasswordPolicyCodec>("PasswordPolicy", &R::password_policy),
                     field<VaultModeCodec>("VaultCreateMode", &R::vault_create_mode),
                     field<AliasModeCodec>("AliasCreateMode", &R::alias_create_mode));
  }
};

// The organization as the user sees it; also its local copy (compact JSON).
struct OrganizationInfo {
  bool can_update = false;
  OrganizationSettings settings;

  bool operator==(const OrganizationInfo&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<OrganizationInfo>("OrganizationInfo", field("CanUpdate", &OrganizationInfo::can_update),
                                    field("Settings", &OrganizationInfo::settings));
  }
};

// GET /kivo/v1/organization
struct GetOrganizationResponse {
  OrganizationInfo organization;
  static auto json_record() {
    using namespace base::json;
    return record<GetOrganizationResponse>("GetOrganizationResponse",
                                           field("Organization", &GetOrganizationResponse::organization));
  }
};

// A password request as the policy check sees it: the kind, the length (in
// characters, or in words for a memorable one) and the switches of that kind.
struct PasswordPolicyRequest {
  enum class Kind { Random, Memorable };
  Kind kind = Kind::Random;
  std::int32_t length = 0;
  bool include_numbers = false;
  bool include_uppercase = false;  // random
  bool include_symbols = false;    // random
  bool capitalize = false;         // memorable
};

// The first rule of `policy` that `request` breaks, as an error with its
// message; success when it breaks none.
base::Result<void> check_password_policy(const PasswordPolicyRequest& request,
                                         const OrganizationPasswordPolicy& policy);

// --- The organization's member report ---

struct BreachCount {
  std::int64_t breach_email_count = 0;
  std::int64_t total_breach_count = 0;
  static auto json_record() {
    using namespace base::json;
    return record<BreachCount>("BreachCount", field("BreachEmailCount", &BreachCount::breach_email_count),
                               field("TotalBreachCount", &BreachCount::total_breach_count));
  }
};

struct ItemsReport {
  std::int64_t owned_vault_count = 0;
  std::int64_t owned_item_count = 0;
  std::int64_t accessible_vault_count = 0;
  std::int64_t accessible_item_count = 0;
  static auto json_record() {
    using namespace base::json;
    using R = ItemsReport;
    return record<R>("ItemsReport", field("OwnedVaultCount", &R::owned_vault_count),
                     field("OwnedItemCount", &R::owned_item_count),
                     field("AccessibleVaultCount", &R::accessible_vault_count),
                     field("AccessibleItemCount", &R::accessible_item_count));
  }
};

struct MonitorReport {
  std::int64_t user_id = 0;
  std::int64_t organization_id = 0;
  std::int64_t reused_passwords = 0;
  std::int64_t inactive_2fa = 0;
  std::int64_t excluded_items = 0;
  std::int64_t weak_passwords = 0;
  std::int64_t compromised_passwords = 0;
  std::int64_t report_time = 0;
  std::string client_version;
  static auto json_record() {
    using namespace base::json;
    using R = MonitorReport;
    return record<R>("MonitorReport", field("UserID", &R::user_id), field("OrganizationID", &R::organization_id),
                     field("ReusedPasswords", &R::reused_passwords), field("Inactive2FA", &R::inactive_2fa),
                     field("ExcludedItems", &R::excluded_items), field("WeakPasswords", &R::weak_passwords),
                     field("CompromisedPasswords", &R::compromised_passwords), field("ReportTime", &R::report_time),
                     field("ClientVersion", &R::client_version));
  }
};

struct MemberReport {
  std::string primary_email;
  BreachCount custom_email_breach_count;
  BreachCount address_breach_count;
  ItemsReport items_report;
  std::optional<MonitorReport> monitor_report;
  std::optional<std::int64_t> last_activity_time;
  static auto json_record() {
    using namespace base::json;
    using R = MemberReport;
    return record<R>("MemberReport", field("PrimaryEmail", &R::primary_email),
                     field("CustomEmailBreachCount", &R::custom_email_breach_count),
                     field("AddressBreachCount", &R::address_breach_count), field("ItemsReport", &R::items_report),
                     field("MonitorReport", &R::monitor_report), field("LastActivityTime", &R::last_activity_time));
  }
};

struct Report {
  std::vector<MemberReport> member_reports;
  std::int64_t total_member_count = 0;
  static auto json_record() {
    using namespace base::json;
    return record<Report>("Report", field("MemberReports", &Report::member_reports),
                          field("TotalMemberCount", &Report::total_member_count));
  }
};

// GET /kivo/v1/organization/report
struct OrganizationReportResponse {
  Report report;
  static auto json_record() {
    using namespace base::json;
    return record<OrganizationReportResponse>("OrganizationReportResponse",
                                              field("Report", &OrganizationReportResponse::report));
  }
};

// The report in the command's JSON output: the in-memory names
// (`member_reports`, `total_member_count`, ...) in the same order.
void write_report_output(base::json::Writer& w, const Report& report);

// --- Groups ---

struct GroupResponse {
  std::string id;
  std::string name;
  std::optional<Address> address;
  std::int64_t permissions = 0;
  std::int64_t create_time = 0;
  std::int64_t flags = 0;
  std::int64_t group_visibility = 0;
  std::int64_t member_visibility = 0;
  std::string description;
  static auto json_record() {
    using namespace base::json;
    using R = GroupResponse;
    return record<R>("GroupResponse", field("ID", &R::id), field("Name", &R::name), field("Address", &R::address),
                     field("Permissions", &R::permissions), field("CreateTime", &R::create_time),
                     field("Flags", &R::flags), field("GroupVisibility", &R::group_visibility),
                     field("MemberVisibility", &R::member_visibility), field("Description", &R::description));
  }
};

// GET /core/v4/groups
struct GetGroupsResponse {
  std::vector<GroupResponse> groups;
  static auto json_record() {
    using namespace base::json;
    return record<GetGroupsResponse>("GetGroupsResponse", field("Groups", &GetGroupsResponse::groups));
  }
};

// One group of the printed group list.
struct GroupListEntry {
  std::string id;
  std::string name;
  std::optional<std::string> email;
  static auto json_record() {
    using namespace base::json;
    return record<GroupListEntry>("GroupListEntry", field("id", &GroupListEntry::id),
                                  field("name", &GroupListEntry::name), field("email", &GroupListEntry::email));
  }
};

GroupListEntry group_list_entry(const GroupResponse& group);
// {"groups": [...]} in the indented form, without a final line break.
std::string serialize_group_list(const std::vector<GroupListEntry>& groups);

}  // namespace kivo::api
