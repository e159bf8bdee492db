/* The receive budget's admission rules, small: three devices each send one
   message of CAP units into room for FOR_HOLDERS. A device takes a unit
   when the budget grants one: the oldest holder may take what is free, any
   other only what leaves the oldest room to reach CAP, and none while an
   older holder waits in line for room. A device may stall instead of taking
   a unit it was granted, and then brings nothing more. While anyone waits,
   the pace rule lets go a holder that brings nothing, stalled or itself
   waiting, but never the newest of those that wait holding part of a
   message. tests/check_admission_model.sh checks, for every interleaving:
   - no state in which devices wait and none can move: no circular wait;
   - served: with weak fairness, a device that never stalls finishes its
     message or is let go (it may be, while it waits behind others). */

#define N 3
#define FOR_HOLDERS 4
#define CAP 3

byte held[N];
byte age[N];  /* when it began to hold: lower is older; 0 while holding nothing */
bool stalled[N];
bool finished[N];
bool letGo[N];
byte clock;

#define total (held[0] + held[1] + held[2])
/* k began before i (any holder began before one holding nothing) */
#define older(k, i) (age[k] > 0 && (age[i] == 0 || age[k] < age[i]))
#define isOldest(i) (age[i] > 0 && !older(0, i) && !older(1, i) && !older(2, i))
#define noHolder (age[0] == 0 && age[1] == 0 && age[2] == 0)
#define oldestHeld ((isOldest(0) -> held[0] : 0) + (isOldest(1) -> held[1] : 0) + (isOldest(2) -> held[2] : 0))
/* the budget's room(): the oldest takes what is free, others leave it CAP */
#define room(i) ((noHolder || isOldest(i)) -> FOR_HOLDERS - total : \
                 (FOR_HOLDERS >= total - oldestHeld + CAP -> FOR_HOLDERS - (total - oldestHeld) - CAP : 0))
#define wants(j) (!letGo[j] && !finished[j] && !stalled[j] && held[j] < CAP)
/* an older holder in line: it wants more and finds no room */
#define olderWaits(k, i) (k != i && older(k, i) && wants(k) && room(k) == 0)
#define granted(i) (room(i) > 0 && !olderWaits(0, i) && !olderWaits(1, i) && !olderWaits(2, i))
#define waits(j) (wants(j) && !granted(j))
#define someoneWaits (waits(0) || waits(1) || waits(2))
#define holdsAndWaits(j) (held[j] > 0 && waits(j))
#define newerWaits(k, j) (k != j && holdsAndWaits(k) && age[k] > age[j])
#define newestWaiting(j) (holdsAndWaits(j) && !newerWaits(0, j) && !newerWaits(1, j) && !newerWaits(2, j))
/* what the pace rule may let go */
#define slow(j) (!letGo[j] && held[j] > 0 && (stalled[j] || waits(j)) && !newestWaiting(j))

proctype Device(byte i) {
    do
    :: atomic {
           wants(i) && granted(i) ->
           if
           :: age[i] == 0 -> clock++; age[i] = clock
           :: else -> skip
           fi;
           held[i]++
       }
    :: atomic { wants(i) && granted(i) -> stalled[i] = true }; goto stalledForGood
    :: atomic { !letGo[i] && held[i] == CAP -> finished[i] = true; held[i] = 0; age[i] = 0 }; goto done
    :: letGo[i] -> goto done
    od;
stalledForGood:
end_stalled:
    letGo[i];
done:
    skip
}

proctype Pace() {
end:
    do
    :: atomic { someoneWaits && slow(0) -> letGo[0] = true; held[0] = 0; age[0] = 0 }
    :: atomic { someoneWaits && slow(1) -> letGo[1] = true; held[1] = 0; age[1] = 0 }
    :: atomic { someoneWaits && slow(2) -> letGo[2] = true; held[2] = 0; age[2] = 0 }
    od
}

init {
    atomic {
        run Device(0);
        run Device(1);
        run Device(2);
        run Pace()
    }
}

ltl served { [] (!stalled[0] -> <> (finished[0] || letGo[0] || stalled[0])) }
