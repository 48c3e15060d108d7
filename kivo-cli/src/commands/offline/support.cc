/*
 * Tries to open the support page and then prints its address in either case; a browser that cannot
 * be opened changes the message, not the outcome.
 */
#include "commands/offline/support.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/blocking.h"
#include "base/output.h"
#include "base/process.h"
#include "base/try_void.h"
#include "kivo_cli_config.h"
#include "xdg_open.h"

namespace kivo::cli {

std::string support_page_url() { return KIVO_CLI_SUPPORT_URL; }

boost::asio::awaitable<base::Result<void>> open_in_browser(std::string url) {
  // The lambda owns a copy of the address, so the pointer from c_str() stays valid until
  // run_xdg_open returns.
  auto task = base::run_blocking([url] { return run_xdg_open(url.c_str()); });
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> run_support_command(BrowserOpener open) {
  std::string url = support_page_url();
  // An empty `open` selects the real browser; `url` is kept for the message.
  auto opening = open ? open(url) : open_in_browser(url);
  auto opened = co_await std::move(opening);
  if (opened) {
    KIVO_CO_TRY_VOID(base::write_stdout(fmt::format("Opening {} in your browser...\n", url)));
  } else {
    KIVO_CO_TRY_VOID(base::write_stdout(
        fmt::format("Could not open the browser automatically. Please go to {} to contact us.\n", url)));
  }
  co_return base::Result<void>{};
}

}  // namespace kivo::cli
