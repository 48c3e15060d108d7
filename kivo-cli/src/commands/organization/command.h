// The `organization` command, for organization administrators:
//
//   organization group list [--output human|json]
//       "- [<id>] <name> | <email or ->" per group, or {"groups": [...]}
//   organization generate-user-report [--output human|json]
//       the service's per-member report (kivo/account/organization_report.h)
//
// Nothing is printed before every page has been read. The output form comes
// from `--output` alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/records/organization.h"
#include "commands/common/dates.h"
#include "commands/common/session_context.h"
#include "kivo/api/organization.h"
#include "kivo/client_fwd.h"

namespace kivo::cli {

// The lines of the human group list.
std::string format_group_lines(const std::vector<api::GroupListEntry>& groups);

// The human report: "Total members: N", an empty line, then per member its
// lines and an empty line ("No members found" for none).
std::string format_report_human(const api::Report& report);

// The JSON report, pretty-printed, with a final line break.
std::string format_report_json(const api::Report& report);

// `organization generate-user-report` (and the deprecated `user
// generate-report`).
boost::asio::awaitable<base::Result<void>> run_organization_user_report(std::shared_ptr<KivoClient> client,
                                                                        OutputFormat output);

// `organization group list`. Errors: "Error listing groups" over the
// permission refusal ("Only organization admins can list groups") or the
// listing's error.
boost::asio::awaitable<base::Result<void>> run_group_list(std::shared_ptr<KivoClient> client,
                                                          OrganizationGroupCommand::List list);

// Either sub-command.
boost::asio::awaitable<base::Result<void>> run_organization_command(SessionCommandContext context,
                                                                    OrganizationCommand command);

}  // namespace kivo::cli
