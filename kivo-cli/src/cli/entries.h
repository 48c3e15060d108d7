// Routing a parsed command to its handler through a table the compiler
// checks: std::visit over the command's variant with one entry per
// alternative, so that a command the table leaves out does not compile
// (where a chain of std::get_if ending in std::get would fail at run time).
#pragma once

namespace kivo::cli {

// The entries of a routing table: the handlers' call operators side by side.
template <class... Handlers>
struct Entries : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without deduction from an aggregate's bases.
template <class... Handlers>
Entries(Handlers...) -> Entries<Handlers...>;

}  // namespace kivo::cli
