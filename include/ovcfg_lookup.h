#pragma once
// Lookups of configuration records in the attached image (_shmc): records by name or number,
// the service hash table, the program path and argument vector of a server process, name
// patterns of the administration commands, and a few value checks.
//
// Results are positions in the record arrays (not the records' own numbers) or names inside the
// image; nothing is copied or allocated except the argument vector.

#include <string>

// The method bits as their names joined by ", ", in the fixed order of the reports.
std::string ovcfg_method_names(int method);
// The option groups of Options joined by ", " ("ALL" when every option is on; USER and GATEWAY
// stand for any bit of their group).
std::string ovcfg_option_groups(int options);

// Room the caller gives the outputs of the server-start helpers.
constexpr int OV_EXECNAME_SIZE = 256;   // _get_execname_for_svr
constexpr int OV_EXEC_PATH_SIZE = 512;  // path of _get_exec_path_argv

// Mask of the client-id hash table; set by the program that keeps one.
extern unsigned int _clid_hash_mask;

// --- Hashes ---
// Sum of the characters (signed bytes) masked with _svc_hash_mask; 0 for an empty name.
int _svc_hash(const char *svc);
// The same sum masked with _clid_hash_mask.
int _clid_hash(const char *id);
// ELF hash of the characters (signed bytes), modulo 211.
int _hash2(const char *s);

// --- Records by name or number (-1 when absent unless stated) ---
int _find_svci_by_svc(const char *svc);  // slot of the service in the hash table
int _get_free_svccount();                // free slots of the service table
int _find_svri_by_spri(int spri);        // first server whose process-slot range holds spri
const char *_get_nodename_by_nodeno(int nodeno);     // "UNKNOWN" outside 0 .. node_count - 1
const char *_get_vhostname_by_vhostno(int vhostno);  // by the VHOST's no; null when none
const char *_find_svgname_by_svgno(int svgno);       // by the SVRGROUP's no; null when none
int _get_svgno_by_svgname(const char *svgname);      // the group's no
int _get_svgi_by_svgname(const char *svgname);
int _get_vhosti_by_name(const char *name);
int _get_urii_by_name(const char *name);
int _get_tcpgwi_by_name(const char *name);
// -2 for the handler's pseudo server "workerthread" when no server has that name.
int _get_svri_by_svrname(const char *svrname);
int _find_svri_by_svr_svgno(const char *svr, int svgno);
int _find_svri_by_svr_svg(const char *svr, const char *svg);

// --- Pattern lookups: the first record at or after start (0 when negative) whose name matches
// the wildcard pattern as a path name; its name inside the image goes to *name when name is not
// null. Callers enumerate every match by calling again with the index found plus one. ---
int _find_tcpgwi_by_tcpgw_pattern(const char *pattern, int start, const char **name);
// Every slot of the service table takes part, so "*" also finds empty slots.
int _find_svci_by_svc_pattern(const char *pattern, int start, const char **name);
int _find_rpi_by_rp_pattern(const char *pattern, int start, const char **name);
int _find_rpgi_by_rpg_pattern(const char *pattern, int start, const char **name);
int _find_svri_by_svr_pattern(const char *pattern, int start, const char **name);

// --- Starting server processes ---
// 1 with execname (OV_EXECNAME_SIZE bytes) set to the type's program when the type runs one of
// the system's programs, else to svrname; -1 for an unknown type (execname empty).
int _get_execname_for_svr(int svrtype, const char *svrname, char *execname);
// Program file of server svri of group svgi in path (OV_EXEC_PATH_SIZE bytes), its program name
// in *svrname (inside the image or the type table) and its argument vector in *nargv (free with
// free_argv): the program, "-s", the server name, "-g", the group number and the words of argp
// (may be null), all after the words of the server-process preceding command when the node has
// one. 1, or -1 for an unknown server or type or when the vector cannot be built.
int _get_exec_path_argv(int svri, int svgi, char *path, const char *argp, const char **svrname, char ***nargv);
// 0 with svrname = the last component of path up to its first "." (the "." in path becomes a
// NUL); -1 when that name would be empty. svrname has room for the length of path + 1.
int _orvane_svrname_from_path(char *path, char *svrname);
// Tells the boot tool that this process has started (SIGUSR1); 1.
int _orvane_signal_boot(int bootpid);

// --- Value checks and small helpers ---
int _valid_check_url(const char *url);      // 1 for http://, ftp://, telnet://, mailto: or news:
int _valid_check_email(const char *email);  // 1 for an acceptable address
void _print_env(char **env);                // env[%d]="%s" lines on standard output
int _remove_2slash(char *name);             // collapses runs of "/" in place; 1
