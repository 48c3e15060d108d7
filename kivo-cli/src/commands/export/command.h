// The `export archive` command: the user's vaults, their folders and items
// (and, when asked, the items' attachments) written as one self-contained
// HTML archive (export_archive.h), optionally protected by a password.
//
// Order of work: the options are checked, the vaults are listed and the
// named ones found, the password is read, every chosen share's items are
// fetched (at most 10 shares at once, results kept in the shares' order),
// the archive is built and written through a temporary file in the target's
// directory (mode 0600) renamed over the target. Nothing is written when any
// step fails. An existing file of the output's name is replaced.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "cli/records/export.h"
#include "commands/common/session_context.h"
#include "commands/export/archive.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"
#include "kivo/shares/share.h"
#include "kivo/shares/vault.h"

namespace kivo::cli {

// What the export takes from other parts of the program; each has a default.
struct ExportServices {
  // A vault's folders (tree order does not matter: each names its parent).
  std::function<boost::asio::awaitable<base::Result<std::vector<ArchiveFolder>>>(const KivoClient&,
                                                                                 const OpenedVault&)>
      folders;
  // The decrypted attachments of an item whose flags say it has files.
  std::function<boost::asio::awaitable<base::Result<std::vector<ArchiveAttachment>>>(const KivoClient&,
                                                                                     const Item&)>
      attachments;
  // The archive password: from the named variable, else asked twice.
  std::function<base::Result<base::SecretString>(const std::optional<std::string>&)> password;
  std::function<std::int64_t()> now;         // Unix seconds
  std::function<bool()> stderr_is_terminal;  // the progress line is shown only then
};

// The defaults: the vault's folder listing, the attachments downloaded, the
// terminal password prompt, the clock and isatty(2).
ExportServices default_export_services();

// The shares an export reads, in the share list's order.
struct ExportSelection {
  std::vector<OpenedVault> vaults;
  // Item and folder shares of vaults that are not exported whole; only when
  // no vault is named.
  std::vector<Share> shared;
};

// Every vault and the shares of other vaults' items and folders, or only
// the vaults named (the first vault of each name; a name given twice counts
// once). Error: "Could not find vault {}" for the first unknown name.
base::Result<ExportSelection> select_export_shares(const std::vector<Share>& shares,
                                                   const std::vector<OpenedVault>& vaults,
                                                   const std::vector<std::string>& names);

struct ExportSummary {
  std::size_t vaults = 0;
  std::size_t items = 0;
  std::size_t attachments = 0;
  std::size_t bytes = 0;
  std::string path;
  bool encrypted = false;
};

// "Exported 2 vaults, 160 items and 3 attachments to FILE (123456 bytes, encrypted)\n"
std::string format_export_summary(const ExportSummary& summary);

// Errors, before anything is read: "--password-env requires --encrypt".
// Then "Error listing vaults" (a vault that does not open; with names, only
// when a named vault is not among those that open) and "Could not find vault
// {}", the password's errors, "Error listing items for share {}" (any share
// that fails fails the export), "Error exporting folders of vault {}",
// "Error downloading attachments of item {}", and "Error writing archive {}"
// over the OS error.
boost::asio::awaitable<base::Result<void>> run_export(const KivoClient& client, ExportCommand command,
                                                      ExportServices services);
// As the routing table runs it, with the default services.
boost::asio::awaitable<base::Result<void>> run_export_command(SessionCommandContext context, ExportCommand command);

}  // namespace kivo::cli
