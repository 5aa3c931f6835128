/* +++Date last modified: 14-Jun-1994 */

void greet(void);
