#include "kivo/api/user.h"

namespace kivo::api {

namespace {
constexpr base::json::Variant kPlanTypes[] = {{"free", false}, {"plus", false}, {"business", false}};
}  // namespace

base::Result<PlanType> PlanTypeCodec::read(base::json::Reader& r) {
  return base::json::read_variant<PlanType>(
      r, kPlanTypes, [](std::size_t i, base::json::Reader*) -> base::Result<PlanType> { return static_cast<PlanType>(i); });
}

void PlanTypeCodec::write(base::json::Writer& w, PlanType type) { w.string(plan_type_name(type)); }

std::string_view plan_type_name(PlanType type) { return kPlanTypes[static_cast<std::size_t>(type)].name; }

}  // namespace kivo::api
