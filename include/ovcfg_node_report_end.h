// Ends an expansion of the report column of OV_NODE_FIELDS (ovcfg_node_fields.h): the renderer
// defines RNONE, RNUM, RNUMC, RFLAG, RFLAG1, RTXT, RREF, RREFS, RBUF and RCUST before it, and
// includes this file after it. Deliberately without an include guard.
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
