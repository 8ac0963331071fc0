#pragma once
// The PHP server: the CGI server's framework and sources, with PHP pages served by php-fpm over
// FastCGI, by an engine module loaded into the process, or by the PHP interpreter run as a CGI
// program.
#include <string>
#include <vector>

#include "cravel.h"
#include "orvane_sapi.h"

struct svg_info_t;

int main_tefa(int argc, char **argv);
// Installs the framework hooks and the PHP server's gateways (also what its tests run first).
void tefa_install();
// The server group of this process, or null before the image is attached.
const svg_info_t *tefa_group();
// The request dispatch: the shared steps, then php-fpm, the engine module or the interpreter.
int tefa_request_msg(srv_kivc_t *c, header_t *hp);
// The interpreter of the group: the installation directory followed by ScriptLoc without its
// leading '/', argument 0 the last component of ScriptLoc, then the words of ScriptArgs.
int tefa_interpreter(const char *orvane_dir, const char *scriptloc, const char *scriptargs, std::string *program,
                     std::vector<std::string> *argv);

// --- Engine module (server side of orvane_sapi.h) ---
// Loads the group's module; 0, or -1 with the failure logged at FATAL level.
int ov_sapi_internal_init();
// The same with explicit settings (ini_path empty: none).
int ov_sapi_load(const char *module_path, const char *ini_path);
void ov_sapi_internal_save_request_info(header_t *hp, int kivci);
void ov_sapi_internal_process_request(const char *realpath, const char *virtualpath, const char *pathinfo,
                                      const char *query);
void ov_sapi_internal_end_of_request();
// Returns a passed client socket to the handler, once per request.
void end_fdsend();
// The callback table handed to the module.
extern const ov_sapi_s2p_functions ov_sapi_functions;
