// Names of the status codes, indexed by the code.
#include "ovstatus.h"

// The code itself is the index, so an entry's position is its meaning: a name inserted or dropped
// in the middle would shift the names behind it. Codes without a name (10, 15 to 20 and 27) hold
// an empty string to keep the later ones in place.
const char *const _status_str_tab[OVST_STR_COUNT] = {
    "NOT_READY",          //  0
    "READY",              //  1
    "RUNNING",            //  2
    "BLOCKED",            //  3
    "REGISTERED",         //  4
    "UNREGISTERED",       //  5
    "DOWN_WAIT",          //  6
    "CLIENT_END",         //  7
    "CLIENT_ABEND",       //  8
    "CLIENT_CONNECT",     //  9
    "",                   // 10
    "QUEUED",             // 11
    "JUST CONNECTED",     // 12
    "NKIV STARTED",       // 13
    "TRYING TO CONNECT",  // 14
    "",                   // 15
    "",                   // 16
    "",                   // 17
    "",                   // 18
    "",                   // 19
    "",                   // 20
    "LISTEN",             // 21
    "BOUND",              // 22
    "BINDING",            // 23
    "REBOOT_WAIT",        // 24
    "BLOCK_LISTEN",       // 25
    "CHECK_PING",         // 26
    "",                   // 27
};

// Short forms under the same codes as the long table, so both have to change together. The last
// entry here is 26 while the long table goes on to 27.
const char *const _status_shortstr_tab[OVST_SHORTSTR_COUNT] = {
    "NRDY",      //  0
    "RDY",       //  1
    "RUN",       //  2
    "BLK",       //  3
    "REG",       //  4
    "UNR",       //  5
    "WAIT",      //  6
    "CEND",      //  7
    "CABEND",    //  8
    "CCONNECT",  //  9
    "",          // 10
    "QED",       // 11
    "CTD",       // 12
    "NSTRT",     // 13
    "CTNG",      // 14
    "",          // 15
    "",          // 16
    "",          // 17
    "",          // 18
    "",          // 19
    "",          // 20
    "LISN",      // 21
    "BND",       // 22
    "BIND",      // 23
    "BWAIT",     // 24
    "BLISN",     // 25
    "PING",      // 26
};
