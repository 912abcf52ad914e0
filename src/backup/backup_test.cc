#include "backup/backup.h"
#include "backup/command.h"
#include "backup/quiesce.h"
