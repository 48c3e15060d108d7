#include "kivo/account/organization_report.h"

#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {

boost::asio::awaitable<base::Result<api::Report>> fetch_pages(const KivoClient& client) {
  api::Report report;
  std::int64_t page = 0;
  do {
    tavik::HttpReq request = tavik::new_request(tavik::Method::Get, "/kivo/v1/organization/report");
    request = tavik::add_request_params(std::move(request), "Page", page);
    request = tavik::add_request_params(std::move(request), "PageSize", kReportPageSize);
    auto sent = co_await send_api_request(client, std::move(request));
    if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching organization report"));
    auto answer = check_api_response<api::OrganizationReportResponse>(std::move(sent), StatusForm::NumberAndReason);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    for (api::MemberReport& m : answer->report.member_reports) report.member_reports.push_back(std::move(m));
    report.total_member_count = answer->report.total_member_count;
    ++page;
  } while (page * kReportPageSize < report.total_member_count);
  co_return report;
}

}  // namespace

boost::asio::awaitable<base::Result<api::Report>> fetch_organization_report(const KivoClient& client) {
  auto report = co_await fetch_pages(client);
  if (!report) co_return base::fail(std::move(report.error()).context("Error generating organization user report"));
  co_return std::move(*report);
}

}  // namespace kivo
