// E-mail aliases: the suffixes and mailboxes a vault may use, and the
// creation of an alias item from a prefix with the first of each.
//
//   GET  /kivo/v1/share/{share}/alias/options
//   POST /kivo/v1/share/{share}/alias/custom
//        {"Prefix","SignedSuffix","MailboxIDs":[id],"AliasName":null,"Item":{CreateItemRequest}}
//
// The alias item ("Alias for {prefix}", empty note, alias content) is sealed
// by the one item creation pipeline (create.h); the service makes the
// address from the prefix and the signed suffix and answers with the new
// revision, whose `AliasEmail` is that address. An answer outside 2xx
// reports its bare status number ("Invalid status code: 502").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "kivo/api/alias.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"

namespace kivo {

// Errors: "Error fetching alias options" over the sender's error; the
// common check of a refused answer; "Error parsing response body: {}";
// "Server does not support creating aliases for this share".
boost::asio::awaitable<base::Result<api::AliasOptionsResponse>> get_alias_options(const KivoClient& client,
                                                                                  std::string share_id);

struct CreatedAlias {
  std::string item_id;
  std::string alias_email;
};

// Checks the alias-creation permission, then creates the alias. Errors,
// each under "Error creating alias": the permission refusal; under
// "Error creating create_alias request" the options' errors (under "Error
// fetching alias options"), "No suffix found", "No mailbox found" or "Error
// creating create_alias_item request" over the pipeline's error; "Error
// serializing create_alias request"; "Error sending create alias request"
// over the sender's error; the common check; "Error parsing response body:
// {}"; "Error getting email from created alias" (the share's item cache is
// dropped already). A created alias records "item.creation" for "alias".
boost::asio::awaitable<base::Result<CreatedAlias>> create_alias(const KivoClient& client, std::string share_id,
                                                                std::string prefix);

}  // namespace kivo
