// hvda_mkpatch OUT PATCHCODE TARGETS [-m COMPANY PROPERTY VALUE | -n COMPANY PROPERTY | -c CABINET]...
// Writes a patch-class database: the summary's template names the target
// product codes (";" between them), its revision number the patch code; the
// MsiPatchMetadata table holds the rows given (-n: a NULL value); a cabinet is
// added as the stream "PATCH.cab".
#include <libmsi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool check(gboolean ok, GError* error, const char* what) {
  if (ok) return true;
  std::fprintf(stderr, "%s: %s\n", what, error != nullptr ? error->message : "failed");
  return false;
}

bool execute(LibmsiDatabase* db, const char* sql, LibmsiRecord* params) {
  GError* error = nullptr;
  LibmsiQuery* query = libmsi_query_new(db, sql, &error);
  if (!check(query != nullptr, error, sql)) return false;
  const bool ok = check(libmsi_query_execute(query, params, &error), error, sql);
  g_object_unref(query);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT PATCHCODE TARGETS [options]\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  LibmsiDatabase* db =
      libmsi_database_new(argv[1], LIBMSI_DB_FLAGS_CREATE | LIBMSI_DB_FLAGS_PATCH, argv[1], &error);
  if (!check(db != nullptr, error, "create")) return 1;
  if (!execute(db,
               "CREATE TABLE `MsiPatchMetadata` (`Company` CHAR(72), `Property` CHAR(72) NOT NULL, "
               "`Value` LONGCHAR PRIMARY KEY `Company`, `Property`)",
               nullptr)) {
    return 1;
  }
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-m" && i + 3 < argc) {
      LibmsiRecord* record = libmsi_record_new(3);
      libmsi_record_set_string(record, 1, argv[i + 1]);
      libmsi_record_set_string(record, 2, argv[i + 2]);
      libmsi_record_set_string(record, 3, argv[i + 3]);
      if (!execute(db, "INSERT INTO `MsiPatchMetadata` (`Company`, `Property`, `Value`) VALUES (?, ?, ?)", record)) {
        return 1;
      }
      g_object_unref(record);
      i += 3;
    } else if (option == "-n" && i + 2 < argc) {
      LibmsiRecord* record = libmsi_record_new(2);
      libmsi_record_set_string(record, 1, argv[i + 1]);
      libmsi_record_set_string(record, 2, argv[i + 2]);
      if (!execute(db, "INSERT INTO `MsiPatchMetadata` (`Company`, `Property`) VALUES (?, ?)", record)) return 1;
      g_object_unref(record);
      i += 2;
    } else if (option == "-c" && i + 1 < argc) {
      LibmsiRecord* record = libmsi_record_new(2);
      libmsi_record_set_string(record, 1, "PATCH.cab");
      if (!libmsi_record_load_stream(record, 2, argv[i + 1])) {
        std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
        return 1;
      }
      if (!execute(db, "INSERT INTO `_Streams` (`Name`, `Data`) VALUES (?, ?)", record)) return 1;
      g_object_unref(record);
      i += 1;
    } else {
      std::fprintf(stderr, "bad option %s\n", option.c_str());
      return 2;
    }
  }
  LibmsiSummaryInfo* info = libmsi_summary_info_new(db, 8, &error);
  if (!check(info != nullptr, error, "summary")) return 1;
  bool ok = check(libmsi_summary_info_set_string(info, LIBMSI_PROPERTY_TITLE, "Patch", &error), error, "title") &&
            check(libmsi_summary_info_set_string(info, LIBMSI_PROPERTY_AUTHOR, "Halvorn Ltd.", &error), error,
                  "author") &&
            check(libmsi_summary_info_set_string(info, LIBMSI_PROPERTY_TEMPLATE, argv[3], &error), error,
                  "template") &&
            check(libmsi_summary_info_set_string(info, LIBMSI_PROPERTY_UUID, argv[2], &error), error, "revision") &&
            check(libmsi_summary_info_set_int(info, LIBMSI_PROPERTY_VERSION, 200, &error), error, "version") &&
            check(libmsi_summary_info_persist(info, &error), error, "persist");
  g_object_unref(info);
  if (!ok) return 1;
  ok = check(libmsi_database_commit(db, &error), error, "commit");
  g_object_unref(db);
  return ok ? 0 : 1;
}
