// Ends an expansion of the report column of a field table (ovcfg_node_fields.h and the other
// ovcfg_*_fields.h): the renderer defines the R* forms its table uses (RNONE, RNUM, RNUMC, RFLAG,
// RFLAG1, RFLAG1C, RTXT, RREF, RREFS, RBUF, RCUST) before it, and includes this file after it.
// Deliberately without an include guard.
#undef RCUST
#undef RBUF
#undef RADDR
#undef RREFS
#undef RREF
#undef RTXT
#undef RFLAG1C
#undef RFLAG1
#undef RFLAG
#undef RNUM64
#undef RNUMC
#undef RNUM
#undef RNONE
