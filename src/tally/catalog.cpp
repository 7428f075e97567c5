/*
 * Builds the preset table afresh on each call and finds a name by scanning such a copy from the
 * front, so calls share no state and callers may alter what they get.
 */
#include "tally/catalog.h"

namespace fernwick::tally {

std::vector<ReportPreset> ReportCatalog() {
  // Designated initializers must follow the field order of ReportPreset; an entry that leaves out
  // Verified gets false.
  return {
      {
          .Name = "Voucher Register",
          .RecordTag = "VOUCHER",
          .ExternalRefTag = "VOUCHERKEY",
          .Verified = true,
          .Notes = "The only report this agent has ever been tested against on a real Tally "
                   "instance. VOUCHERKEY (not the more obvious VOUCHERNUMBER) was confirmed live "
                   "to be present on every record and to map 1:1 with real distinct vouchers — "
                   "see the external_ref_tag of a job in config.json, described in the README, "
                   "for why VOUCHERNUMBER alone would collide across voucher types.",
      },
  };
}

std::pair<ReportPreset, bool> FindReportPreset(std::string_view name) {
  for (ReportPreset& preset : ReportCatalog()) {
    // Moving out is fine here: the loop owns a temporary table, which lives until the loop ends.
    if (preset.Name == name) return {std::move(preset), true};
  }
  return {ReportPreset{}, false};
}

}  // namespace fernwick::tally
