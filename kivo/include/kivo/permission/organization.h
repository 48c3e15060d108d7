// The user's organization record as the permission checks read it: the
// copy kept in the local database (per user) first, else the service's
// record, which is then stored.
//
// A user whose plan is not the organization plan ("business") belongs to no
// organization: the service is not asked, and the result is none. The
// password generator's policy fetch makes the same distinction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "base/result.h"
#include "kivo/api/organization.h"
#include "kivo/client_fwd.h"

namespace kivo {

// GET /kivo/v1/organization; the record is stored before it is returned.
// Errors: "Error fetching organization policy" over a send failure; the
// common answer check; "Error parsing response body: {}"; the storage's
// error when the record cannot be stored (the fetched record is dropped).
boost::asio::awaitable<base::Result<api::OrganizationInfo>> fetch_organization(const KivoClient& client);

// The stored record, or none; the storage's error unchanged.
boost::asio::awaitable<base::Result<std::optional<api::OrganizationInfo>>> load_stored_organization(
    const KivoClient& client);

// The stored record; else none for a plan other than the organization plan
// (the cached plan type, or the user-access record's, whose error is
// returned unchanged); else `fetch_organization`. A stored record that does
// not read fails with the storage's error and nothing is fetched.
boost::asio::awaitable<base::Result<std::optional<api::OrganizationInfo>>> get_organization(const KivoClient& client);

}  // namespace kivo
