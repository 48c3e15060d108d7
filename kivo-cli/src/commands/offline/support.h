// The `support` command: opens the support-contact page in the browser.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "base/result.h"

namespace kivo::cli {

// The built-in address of the support-contact page.
std::string support_page_url();

// Opens an address in the default browser; an error when it could not.
using BrowserOpener = std::function<boost::asio::awaitable<base::Result<void>>(std::string url)>;

// Runs `xdg-open URL` (found on PATH, no shell, standard streams on
// /dev/null) and waits for it: success when it exits with status 0.
boost::asio::awaitable<base::Result<void>> open_in_browser(std::string url);

// "Opening {} in your browser...\n", or when the browser cannot be opened
// "Could not open the browser automatically. Please go to {} to contact
// us.\n", both on standard output. Always succeeds.
boost::asio::awaitable<base::Result<void>> run_support_command(BrowserOpener open = {});

}  // namespace kivo::cli
