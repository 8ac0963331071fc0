// The service-table source: a C file that a user application server is linked with, declaring
// each service function and the table the application-server library looks services up in.
#include "gaund.h"
#include "ovident.h"

std::string gaund_svctab(int svrtype, const std::string &incdir, const std::vector<std::string> &services) {
  std::string out = "/* WARNING: Generated automatically by ovgst. */\n\n";
  if (svrtype & GAUND_API_TYPES) out += "\n#include \t\"" + incdir + "/ovapi.h\"\n";
  out += "\n#include \t\"" + incdir + "/ovtx.h\"\n";
  out += "\n#include \t\"" + incdir + "/svct.h\"\n";
  out += "#if defined (__cplusplus)\nextern \"C\" {\n#endif\n\n/* C/C++ function declaration */\n";
  for (const std::string &s : services) out += "extern void " + s + "(void *);\n\n";
  out += "#if defined (__cplusplus)\n}\n#endif\n\n";
  if (services.empty()) {
    out += "\n_svc_t _svc_tab[1]; \n";
  } else {
    out += "\n_svc_t _svc_tab[] = {\n";
    for (size_t i = 0; i < services.size(); ++i) {
      const std::string &s = services[i];
      out += "\t{\"" + s + "\", " + s + ", 0}" + (i + 1 < services.size() ? ",\n" : "};\n\n");
    }
  }
  out += "int _svc_tab_size = " + std::to_string(services.size()) + ";\n";
  return out;
}

bool gaund_c_identifier(const char *name) { return ov_c_identifier(name) == 1; }
