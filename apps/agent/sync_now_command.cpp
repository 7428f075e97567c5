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
    Write(out,
          base::Sprintf("[%s / %s / %s] window %s-%s — fetched %d, already seen %d, pushed %d\n",
                        job.ConnectionLabel, job.CompanyName, job.ReportName, job.FromDate,
                        job.ToDate, job.Fetched, job.AlreadySeen, job.Pushed));
    if (job.Err) {
      // Keep the two streams in step when both go to one terminal.
      std::fflush(out);
      Write(err, base::Sprintf("ERROR [%s / %s / %s]: %v\n", job.ConnectionLabel, job.CompanyName,
                               job.ReportName, *job.Err));
      std::fflush(err);
      code = 1;
    }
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
