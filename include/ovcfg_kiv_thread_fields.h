#pragma once
// The KIV_THREAD section, one row per keyword in keyword order: the compiler's keyword rows, the
// copy into the image record, the configuration report and the reference are expanded from it.
// A keyword is added by adding its row (and, for a `CODE` store, its case in the compiler).
//
// Columns of X(...), as in the NODE table (ovcfg_node_fields.h):
//   keyword, type, must, width, store, field F(member) or NOF, code, hint,
//   copy     CI(image, parsed) int, CT(...) text, CS(...) same layout, several in a row, or CX;
//            then the printer's line, PI(image), PT(image) or PL("text", value), as in NODE
//   report   RNUM(label, key, member), RFLAG1 (Y only for 1), RCUST(name) for a renderer of its
//            own, RNONE when another row's renderer shows it
//   default  the default as an operator writes it (nullptr none)
//   meaning  one line for the reference (nullptr none yet)

// clang-format off
#define OV_KIV_THREAD_FIELDS(X) \
  X(Name,                    STRING,  1, 256, CODE,         NOF,                           nullptr,     nullptr, CT(name, name), RNONE, nullptr, "Name of the NODE whose handlers these settings apply to.") \
  X(WorkerThreads,           NUMBER,  1, -1,  CODE,         F(worker_threads),             nullptr,     nullptr, CI(worker_threads, worker_threads), RCUST(workers), "8", "Threads per handler that run request work beside its event loop.") \
  X(SendfileThreads,         NUMBER,  0, -1,  CODE,         F(sendfile_threads),           nullptr,     nullptr, CI(sendfile_threads, sendfile_threads), RNUM("SendfileThreads", "sendfilethreads", sendfile_threads), "4", "Threads per handler that send large files.") \
  X(AcceptorThreads,         NUMBER,  0, -1,  NONNEG,       F(acceptor_threads),           "CFL-05013", nullptr, CI(acceptor_threads, acceptor_threads), RCUST(acceptors), nullptr, "Threads that accept new connections; 0 leaves it to the event loop.") \
  X(AccessLogThread,         YESNO,   0, -1,  FLAG,         F(accesslog_thread),           nullptr,     nullptr, CI(accesslog_thread, accesslog_thread), RFLAG1("AccessLogThread", "accesslogthread", accesslog_thread), "Y", "Y writes access log lines from a thread of their own.") \
  X(SslHandshakeByWorker,    YESNO,   0, -1,  FLAG,         F(sslhandshake_byworker),      nullptr,     nullptr, CI(sslhandshake_byworker, sslhandshake_byworker), RCUST(handshake), "Y", "Y runs TLS handshakes in the worker threads; the last step of a TLS 1.3 handshake without a client certificate, which is light, finishes on the event loop.") \
  X(ReadBufSize,             NUMBER,  0, -1,  CODE,         F(read_buf_size),              nullptr,     nullptr, CI(read_buf_size, read_buf_size), RNUM("ReadBufSize", "readbufsize", read_buf_size), "1048576", "Bytes of the buffer a file is read into.") \
  X(SendfileThreshold,       NUMBER,  0, -1,  NONNEG,       F(sendfile_threshold),         "CFL-05004", "0 = disable", CI(sendfile_threshold, sendfile_threshold), RNUM("SendfileThreshold", "sendfilethreshold", sendfile_threshold), nullptr, "Files of at least this many bytes are sent with sendfile; 0 never.") \
  X(HtmlSvgName,             STRING,  0, 32,  CODE,         NOF,                           nullptr,     nullptr, CX, RNONE, nullptr, "SVRGROUP of the static-file server that belongs to the handler.") \
  X(HtmlsCompression,        LITERAL, 0, 256, CODE,         NOF,                           nullptr,     nullptr, CI(compression_entries, compression_entries) CS(htmls_compression, htmls_compression), RNONE, nullptr, "Compression of static responses, by content type.") \
  X(HtmlsCompressionMinSize, NUMBER,  0, -1,  OWN_POSITIVE, F(htmls_compression_minsize),  nullptr,     "[CFL-05019] HtmlsCompressionMinSize (%d) must be greater than 0. line=%d", CI(htmls_compression_minsize, htmls_compression_minsize), RCUST(compression), "1", "Smallest static response in bytes that is compressed.") \
  X(Schedule,                STRING,  0, 256, CODE,         NOF,                           nullptr,     nullptr, CI(schedule, schedule), RNONE, "FA", "How requests are handed to worker threads: RR (round robin) or FA (first available).")
// clang-format on
