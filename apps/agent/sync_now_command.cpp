#include "sync_now_command.h"

#include <string>

#include "base/format.h"
#include "config/config.h"

namespace fernwick::agent {
namespace {

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int PrintSyncResult(const syncer::Result& result, std::FILE* out, std::FILE* err) {
  if (result.Jobs.empty()) {
    Write(out, "no tally_connections configured — nothing to sync\n");
    return 0;
  }
  int code = 0;
  for (const syncer::JobResult& job : result.Jobs) {
    const std::string name =
        base::Sprintf("%s / %s / %s", job.ConnectionLabel, job.CompanyName, job.ReportName);
    Write(out, base::Sprintf("[%s] window %s-%s — fetched %d, already seen %d, pushed %d\n", name,
                             job.FromDate, job.ToDate, job.Fetched, job.AlreadySeen, job.Pushed));
    if (job.Err) {
      // Keep the two streams in step when both go to one terminal.
      std::fflush(out);
      Write(err, base::Sprintf("ERROR [%s]: %v\n", name, *job.Err));
      std::fflush(err);
      code = 1;
    }
    // A re-check that failed is no failure of the job: its window was
    // delivered, and the next pass tries the month again by itself, as it
    // does for a company that was not open. So it is told here, beside the
    // job's line, and leaves the exit code alone.
    if (job.Rechecked)
      Write(out, "[" + name + "] " + syncer::RecheckSummary(*job.Rechecked) + "\n");
  }
  return code;
}

int RunSyncNow(std::FILE* out, std::FILE* err) {
  // The service may go on with defaults when the file is unusable; a person
  // running this command must hear that it could not see the jobs.
  auto cfg = config::LoadExisting();
  if (!cfg) {
    std::string why = cfg.error().Message();
    if (cfg.error().Is(base::kPermissionDenied)) {
      why += " — run it as the service's account or as Administrator";
    }
    Write(err, "ERROR: cannot read config.json: " + why + "\n");
    std::fflush(err);
    return 1;
  }
  return PrintSyncResult(syncer::Once(*cfg), out, err);
}

}  // namespace fernwick::agent
