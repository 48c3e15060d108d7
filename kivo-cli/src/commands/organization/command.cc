/*
 * Runs a parsed organization command: fetches through the client, builds the whole output as one
 * string and writes it once. run_organization_command picks the runner; each runner awaits its
 * data, hands it to a human or JSON formatter and passes the text to base::write_stdout. The
 * formatters do no I/O of their own. Failures travel back as Result values, and a failed fetch
 * returns before anything is written.
 */
#include "commands/organization/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "cli/entries.h"
#include "kivo/account/organization_report.h"
#include "kivo/client.h"
#include "kivo/permission/permission.h"
#include "kivo/shares/groups.h"

namespace kivo::cli {

namespace {

}  // namespace

std::string format_group_lines(const std::vector<api::GroupListEntry>& groups) {
  std::string out;
  for (const api::GroupListEntry& g : groups) {
    // A group without an email shows a dash, as in `- [g1] Ops | -`. An empty list gives an empty
    // string, with no placeholder line.
    out += base::format_shown("- [{}] {} | {}\n", g.id, g.name, g.email.value_or("-"));
  }
  return out;
}

std::string format_report_human(const api::Report& report) {
  std::string out = fmt::format("Total members: {}\n\n", report.total_member_count);
  // The total above is the report's own field, not the size of this list, so the two need not
  // agree.
  if (report.member_reports.empty()) out += "No members found\n";
  for (const api::MemberReport& m : report.member_reports) {
    out += base::format_shown("User: {}\n", m.primary_email);
    out += fmt::format("  Breaches (email aliases): {} emails / {} breaches\n",
                       m.custom_email_breach_count.breach_email_count, m.custom_email_breach_count.total_breach_count);
    out += fmt::format("  Breaches (addresses): {} emails / {} breaches\n", m.address_breach_count.breach_email_count,
                       m.address_breach_count.total_breach_count);
    out += fmt::format("  Owned vaults/items: {}/{}\n", m.items_report.owned_vault_count,
                       m.items_report.owned_item_count);
    out += fmt::format("  Accessible vaults/items: {}/{}\n", m.items_report.accessible_vault_count,
                       m.items_report.accessible_item_count);
    // A missing monitor report gets one line of its own, so that absent data is not read as four
    // zero counts.
    if (m.monitor_report) {
      out += fmt::format("  Reused passwords: {}\n", m.monitor_report->reused_passwords);
      out += fmt::format("  Weak passwords: {}\n", m.monitor_report->weak_passwords);
      out += fmt::format("  Compromised passwords: {}\n", m.monitor_report->compromised_passwords);
      out += fmt::format("  Inactive 2FA: {}\n", m.monitor_report->inactive_2fa);
    } else {
      out += "  No monitor report available\n";
    }
    // An absent time and a time of 0 both mean no activity; without the zero test the latter would
    // be formatted as a date. The flag also guards the dereference on the next line.
    const bool never = !m.last_activity_time || *m.last_activity_time == 0;
    out += fmt::format("  Last activity: {}\n", never ? std::string("never") : format_unix_date(*m.last_activity_time));
    out += "\n";
  }
  return out;
}

std::string format_report_json(const api::Report& report) {
  base::json::Writer w(base::json::Style::Pretty);
  api::write_report_output(w, report);
  return w.take() + "\n";
}

// The client is taken by value so that the coroutine's frame keeps it alive while the fetch is
// suspended.
boost::asio::awaitable<base::Result<void>> run_organization_user_report(std::shared_ptr<KivoClient> client,
                                                                        OutputFormat output) {
  auto report = co_await fetch_organization_report(*client);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return base::write_stdout(output == OutputFormat::Json ? format_report_json(*report)
                                                            : format_report_human(*report));
}

boost::asio::awaitable<base::Result<void>> run_group_list(std::shared_ptr<KivoClient> client,
                                                          OrganizationGroupCommand::List list) {
  // The permission check comes first, so a refusal ends the command before any group is requested.
  auto allowed =
      co_await check_permission(*client, PermissionOperation::of(PermissionOperation::Kind::ListGroups));
  if (!allowed) co_return base::fail(std::move(allowed.error()).context("Error listing groups"));
  auto groups = co_await fetch_groups(*client);
  if (!groups) co_return base::fail(std::move(groups.error()).context("Error listing groups"));
  std::vector<api::GroupListEntry> entries;
  for (const api::GroupResponse& g : *groups) entries.push_back(api::group_list_entry(g));
  co_return base::write_stdout(list.output == OutputFormat::Json ? api::serialize_group_list(entries) + "\n"
                                                                 : format_group_lines(entries));
}

boost::asio::awaitable<base::Result<void>> run_organization_command(SessionCommandContext context,
                                                                    OrganizationCommand command) {
  std::shared_ptr<KivoClient> client = std::move(context.client);
  using C = OrganizationCommand;
  // Exactly one alternative runs, so the client is moved at most once. The lambdas are plain
  // functions that return the runner's awaitable, and the runner's by-value parameters own what
  // was moved into them.
  auto flow = std::visit(
      Entries{
          [&](C::Group& group) {
            return std::visit(Entries{
                                  [&](OrganizationGroupCommand::List& list) {
                                    return run_group_list(std::move(client), std::move(list));
                                  },
                              },
                              group.value);
          },
          [&](C::GenerateUserReport& report) { return run_organization_user_report(std::move(client), report.output); },
      },
      command.value);
  // An Asio awaitable starts only when awaited and is move-only, hence the move; the chosen runner
  // does its work here.
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
