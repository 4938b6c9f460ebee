// Names of the engine's status codes, for zutool's reports of what the engine
// itself answers for a file.
#ifndef ZUTOOL_STATUS_H
#define ZUTOOL_STATUS_H

#include <stdint.h>

// "ZU_OK", "ZU_ERR_FORMAT", ...; "unknown status" for a value outside the table.
const char *zutool_status_name(int32_t status);

#endif
