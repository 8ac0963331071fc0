// Ends an expansion of the report column of a field table (ovcfg_node_fields.h and the other
// ovcfg_*_fields.h): the renderer defines the R* forms its table uses (RNONE, RNUM, RNUMC, RFLAG,
// RFLAG1, RTXT, RREF, RREFS, RBUF, RCUST) before it, and includes this file after it.
// Deliberately without an include guard.
#undef RCUST
#undef RBUF
#undef RREFS
#undef RREF
#undef RTXT
#undef RFLAG1
#undef RFLAG
#undef RNUMC
#undef RNUM
#undef RNONE
