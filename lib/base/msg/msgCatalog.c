/*
 * The message catalog: a dictionary of translated formats by message id,
 * loaded per locale.
 */

#include "msg/msg.h"
#include "msg/msgInt.h"

#include <stdlib.h>

static void *msgCatalog;

Bool
MsgCatalogLoaded(void)
{
   return msgCatalog != NULL;
}

const char *
MsgCatalogLookup(const char *id)
{
   (void)id;
   return NULL;
}

void
MsgCatalogFree(void)
{
   msgCatalog = NULL;
}
