#include "modules/standard/standard.h"

#include "core/logging.h"
#include "modules/filestorage/filestorage.h"
#include "modules/internal/network/networkproxy.h"
#include "modules/logging/encoders.h"
#include "modules/metrics/metrics.h"
#include "modules/orvakevents/app.h"
#include "modules/orvakfs/orvakfs.h"
#include "modules/orvakpki/pki.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvakhttp/proxyprotocol/module.h"
#include "modules/orvakhttp/encode/encode.h"
#include "modules/orvakhttp/fileserver/fileserver.h"
#include "modules/orvakhttp/headers/headers.h"
#include "modules/orvakhttp/push/push.h"
#include "modules/orvakhttp/intercept/intercept.h"
#include "modules/orvakhttp/logging/logappend.h"
#include "modules/orvakhttp/requestbody/requestbody.h"
#include "modules/orvakhttp/reverseproxy/fastcgi/fastcgi.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "modules/orvakhttp/maphandler/maphandler.h"
#include "modules/orvakpki/acmeserver/acmeserver.h"
#include "modules/orvakhttp/orvakauth/orvakauth.h"
#include "modules/orvakhttp/rewrite/rewrite.h"
#include "modules/orvakhttp/tracing/tracing.h"
#include "modules/orvaktls/distributedstek/distributedstek.h"
#include "modules/orvaktls/standardstek/standardstek.h"
#include "modules/orvaktls/tls.h"
#include "modules/orvakhttp/templates/templates.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/load.h"

namespace orvak::modules::standard {

void Register() {
  static bool done = false;
  if (done) return;
  done = true;
  RegisterLoggingModules();
  network::Register();
  logging::Register();
  filestorage::Register();
  orvakevents::Register();
  orvakfs::Register();
  orvakpki::Register();
  orvakhttp::Register();
  orvakhttp::proxyprotocol::Register();
  orvakhttp::encode::Register();
  orvakhttp::fileserver::Register();
  orvakhttp::rewrite::Register();
  orvakhttp::headers::Register();
  orvakhttp::push::Register();
  orvakhttp::intercept::Register();
  orvakhttp::logging::Register();
  orvakhttp::requestbody::Register();
  orvakhttp::maphandler::Register();
  orvakhttp::orvakauth::Register();
  orvakhttp::tracing::Register();
  orvakhttp::reverseproxy::Register();
  orvakhttp::reverseproxy::fastcgi::Register();
  orvaktls::Register();
  orvaktls::standardstek::Register();
  orvaktls::distributedstek::Register();
  orvakhttp::templates::Register();
  metrics::Register();
  orvakpki::acmeserver::Register();
  orvakconfig::Register();
  orvakconfig::httporvakfile::Register();
}

}  // namespace orvak::modules::standard
