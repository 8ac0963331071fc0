#pragma once
// The DIRINDEX section, one row per keyword in keyword order; columns and report forms as in the
// DIRECTORY table (ovcfg_directory_fields.h).

// clang-format off
#define OV_DIRINDEX_FIELDS(X) \
  X(Name,        STRING,  1, 32,  CODE, NOF,       nullptr,     nullptr, CT(name, name), RNONE, nullptr, "Name that DirIndex of a NODE or VHOST refers to.") \
  X(Options,     LITERAL, 1, 256, CODE, NOF,       nullptr,     nullptr, CI(options, options), RROW(RK_NUM, options, "Options", "options", CR_BOTH), "FANCY, EncodeURL", "FANCY (a table with sort links) and EncodeURL (links escape bytes above 127), comma separated.") \
  X(Ignore,      LITERAL, 0, 256, LIST, F(ignore), "CFL-00204", nullptr, CS(ignore, ignore), RTEXT(ignore, "Ignore", "ignore", CR_BOTH), nullptr, "Names or shell patterns of files left out of the listing, comma separated.") \
  X(DefaultIcon, STRING,  0, 32,  CODE, NOF,       nullptr,     nullptr, CT(default_icon, default_icon), RTEXT(default_icon, "DefaultIcon", "defaulticon", CR_BOTH), "unknown.gif", "Icon in IconDir of files without an icon of their own.") \
  X(Description, LITERAL, 0, 256, CODE, NOF,       nullptr,     nullptr, CT(description, description), RTEXT(description, "Description", "description", CR_BOTH), nullptr, "File of descriptions, a file name and its text on each line.") \
  X(HeaderFile,  STRING,  0, 32,  CODE, NOF,       nullptr,     nullptr, CT(header_file, header_file), RTEXT(header_file, "HeaderFile", "headerfile", CR_BOTH), nullptr, "File shown above the listing instead of the built-in heading.") \
  X(TailFile,    STRING,  0, 32,  CODE, NOF,       nullptr,     nullptr, CT(tail_file, tail_file), RTEXT(tail_file, "TailFile", "tailfile", CR_BOTH), nullptr, "File shown below the listing instead of the built-in address line.") \
  X(IconExt,     LITERAL, 0, 256, CODE, NOF,       nullptr,     nullptr, CT(icon_ext, icon_ext), RTEXT(icon_ext, "IconExt", "iconext", CR_BOTH), nullptr, "Extension E of icons by type: IconDir's file x.E is the icon of files ending in .x.")
// clang-format on
