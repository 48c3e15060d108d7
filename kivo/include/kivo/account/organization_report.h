// The organization's per-member report, for its administrators: read in
// pages of 50
//
//   GET /kivo/v1/organization/report?Page=N&PageSize=50
//
// for as long as pages read x 50 stays below the last page's
// `TotalMemberCount`. The pages' members are joined in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "base/result.h"
#include "kivo/api/organization.h"
#include "kivo/client_fwd.h"

namespace kivo {

inline constexpr std::int64_t kReportPageSize = 50;

// Every page of the report, in order; the last page's total is kept.
// Errors: "Error fetching organization report" over a send failure; the
// common answer check; all under "Error generating organization user
// report".
boost::asio::awaitable<base::Result<api::Report>> fetch_organization_report(const KivoClient& client);

}  // namespace kivo
