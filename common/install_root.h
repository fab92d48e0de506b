/* The installation root the programs act on. Plain C, shared by both. */
#ifndef VARO_INSTALL_ROOT_H
#define VARO_INSTALL_ROOT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Where the product is installed when VARO_HOME does not say otherwise. A
 * macro, so that fixed paths below it can be written as one literal. */
#define VARO_DEFAULT_ROOT "/opt/kelp/varo"

/* VARO_HOME as it is set (even empty), else VARO_DEFAULT_ROOT. */
const char* varo_installation_root(void);

#ifdef __cplusplus
}
#endif

#endif
