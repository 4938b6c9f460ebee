/*
 * Turns a numeric engine status into the spelling of its ZU_ constant through one switch, so a
 * report can show a name instead of a number.
 */
#include "zutool_status.h"

#include "zu.h"

// Every return is a string literal: the pointer stays valid for the whole run and must not be
// freed.
const char *zutool_status_name(int32_t status) {
    switch (status) {
        case ZU_OK: return "ZU_OK";
        case ZU_ERR_FAILED: return "ZU_ERR_FAILED";
        case ZU_ERR_INSTANCE: return "ZU_ERR_INSTANCE";
        case ZU_ERR_FILE: return "ZU_ERR_FILE";
        case ZU_ERR_NO_MEMORY: return "ZU_ERR_NO_MEMORY";
        case ZU_ERR_ARGUMENT: return "ZU_ERR_ARGUMENT";
        case ZU_ERR_MODEL_ID: return "ZU_ERR_MODEL_ID";
        case ZU_ERR_LOG_OPEN: return "ZU_ERR_LOG_OPEN";
        case ZU_ERR_LOG_ACTIVE: return "ZU_ERR_LOG_ACTIVE";
        case ZU_ERR_LOG_CLOSE: return "ZU_ERR_LOG_CLOSE";
        case ZU_ERR_FORMAT: return "ZU_ERR_FORMAT";
        case ZU_ERR_SAMPLE_RATE: return "ZU_ERR_SAMPLE_RATE";
        case ZU_ERR_OPEN: return "ZU_ERR_OPEN";
        case ZU_ERR_UNKNOWN_ID: return "ZU_ERR_UNKNOWN_ID";
        case ZU_ERR_SENSITIVITY_CONFIG: return "ZU_ERR_SENSITIVITY_CONFIG";
        case ZU_ERR_CONFIG: return "ZU_ERR_CONFIG";
        case ZU_ERR_THRESHOLD_CONFIG: return "ZU_ERR_THRESHOLD_CONFIG";
        case ZU_ERR_OVERLOAD: return "ZU_ERR_OVERLOAD";
        case ZU_ERR_IN_SOUNDPACK: return "ZU_ERR_IN_SOUNDPACK";
        // A code without a case above lands here, so the result is never null.
        default: return "unknown status";
    }
}
