/*
 * Maps audio types 6 to 10 and 12 to 15 to PCM factors, any other to 0.
 */
#include "app_voice_coder.h"

int app_voice_coder_pcm_factor(int type)
{
    switch (type) {
    case 6:
        return 4;
    case 7: case 12: case 14: case 15:
        return 2;
    case 8:
        return 1;
    case 9: case 10: case 13:
        return 2048;
    default:
        return 0;
    }
}
