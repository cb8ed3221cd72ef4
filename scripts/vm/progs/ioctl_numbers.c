/*
 * kelvane-ioctl-numbers: prints the control command numbers as a user
 * program computes them from <kelvane/ioctl.h>, one "NAME 0xVALUE" a line,
 * and the record sizes they encode, so that the VM can compare them with
 * the platform's ABI table.
 */
#include <stdio.h>

#include "kelvane/ioctl.h"

#define SHOW(cmd) printf("%s 0x%08X\n", #cmd, (unsigned int)KELVANE_##cmd)

int main(void)
{
	SHOW(SUBSCRIBE);
	SHOW(UNSUBSCRIBE);
	SHOW(WRITE);
	SHOW(READ);
	SHOW(CREATE);
	SHOW(DUMP);
	SHOW(READ_CHUNK);
	SHOW(GET_MAX_IDX);
	SHOW(INFO);
	SHOW(SET_NOTIFY);
	SHOW(LOST);
	return 0;
}
