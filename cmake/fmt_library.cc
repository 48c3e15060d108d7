// The formatting library's compiled part, for a static link: the system
// ships it only as a shared library, whose loading and symbol binding every
// start-up would pay for. Its headers hold the whole implementation; this
// file compiles the functions they leave out of line and the instantiations
// the headers declare extern, against the same headers the program uses.
#include <fmt/format-inl.h>

// The instantiations below are those the headers of this version declare
// extern; another version may declare others.
#if FMT_VERSION / 100 != 901
#error "cmake/fmt_library.cc lists the out-of-line part of fmt 9.1: check it against this version's src/format.cc"
#endif

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail
FMT_END_NAMESPACE
