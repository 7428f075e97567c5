// /webhooks/provision: one form submission becomes a working sync job — sign
// in to Veritorn Pro, create a dataset fed by a webhook, read its secret, and
// add the job (and its connection when new) to config.json.
#pragma once

#include "web/http.h"

namespace fernwick::server {

void handleProvision(const web::Request& r, web::ResponseWriter& w);

}  // namespace fernwick::server
