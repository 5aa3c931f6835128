/* +++Date last modified: 14-Jun-1994 */

#include <stdio.h>

int main(void)
{
    puts("Hello from 1994");
    return 0;
}
