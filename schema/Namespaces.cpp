// The namespace table of the service, generated from the service definition. The runtime finds it
// under the global name `namespaces`; it is defined here once for every program that links the
// schema.
#include PELLIX_SCHEMA_NSMAP
