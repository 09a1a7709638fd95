// The product logo drawn at the top left of the status board: a PNG of
// 248x54 pixels (shown at half size), white text on a transparent ground.
#include "cmd/pylar-modes/screens.h"

namespace pylar::modes {

// Returns the logo as a data URI. Such a URI can stand wherever an image file or URL is expected,
// so the picture travels inside the markup that uses it and no file has to be installed or found
// at run time. The returned view refers to static storage, so it stays valid for the whole life of
// the process, and callers may keep it without copying.
std::string_view logoDataURI() {
  // static constexpr makes the view a compile-time constant over one literal, which the compiler
  // joins from the adjacent pieces. Nothing is built or allocated at run time, and concurrent
  // first calls need no guard. The text before the comma names the media type and the encoding,
  // and everything after it is the base64 body, split over many lines only to keep them short.
  // Replacing the picture means replacing the whole body: a truncated or altered piece makes the
  // image undecodable, not just different.
  static constexpr std::string_view kLogo =
      "data:image/png;base64,"
      "iVBORw0KGgoAAAANSUhEUgAAAPgAAAA2CAYAAADqM1TPAAAABmJLR0QA/wD/AP+gvaeTAAAIkElEQVR4nO3df5BV"
      "ZR3H8feXX6sLAhYoDf2BuU2NQlAxMlmOWeRMRKk0MiS1/XCQMl0ko186ZPS7howNxsTGHAuFkLAmxpqoqByDyWaw"
      "ImmSylGkQH4rugj76Y9zdrss5zznnHvv3h+739cMM/fe53nO+Q6733ue85zneRacc84555xzzjnnnHPOOeecG3Ss"
      "7wdtnWppPdS10KRrgMnAyBrH9DzwV7A1z5/dsvqJDuuq8fmdGzBOSfCpXzo2kZNsAptar4BOZdsZ2j37sVtbd9c7"
      "Euea0ZCeF22damms5AbQNE4O+Vlbp1rqHYlzzag3wVsPdS1srOTuoWkjD3UtqHcUzjWj3gQ3aX49Awlq5Nica2BD"
      "Sl5fULcosk2udwDONaPSBB9VtyiyNXJszjWsYfUOoBYkjQTOLaPpYeCImb2U4xwGnJdRbbdZscd+ksYDZwWqHDWz"
      "fXHdIcCkQN0DZnaoyPmLknQm8IqMai+a2TNlHn8cMLpgsyPAMTM7Vs45m9mgSHDgncD6MttK0i7gUeDnwPqkXxQz"
      "k6RlQGi8YAVwU4ETjwN2AOPTqgBvA7bE71uBXYFDfhb4Wt7zl+km4CsZdY5ImmBmL5Rx/C8D15XRDklPAzuBXwMb"
      "zWxnOcdpJkOyqwx6BrQB84B7gGckfVpS0pfjIuC/gWPdIOmiAudeTnpyA9xhZlsKHK8W2nPUGQ1c1d+BJHglMJPo"
      "C+hxSRskZfW6mlrhK/j2pWcEy6cte7Gi+k1gDNFV8ApJs0q7vGa2X9LHgQdS2g4FvifpjVndfkmXE06WJ4HPFAu9"
      "f0maAbw2Z/V24L5+DCePOcBbJF1uZo/VOZZ+4Vfw8r0J2CSdOgnHzDYQvh2YAnwqdOB4zOC7oSrAAjM7mjPWWslz"
      "9e4xU9LEfoskv3OA9X1/jgOFJ3hlLgY6Ej6/AXg20O5WSa8JlH+B8IDd3Wb2yxzx1UycIPMKNBlKeLyill4NfLje"
      "QfSHwTLIluWjnDo4dSbwKuAi4GpgeKDtLZI6S0fHzWyvpA7Su6BnAHdKuszMVFogaTrhgbjdwM2B8nqZDbysYJt2"
      "4BtVjOEQ0c+rx2ii++7pRF8+oZ/jlYR7TU3JEzyyzcy2JxVI6gR+QXTvnWQM8Na4Ti8zu1/SPOA9Ke0uBRYAq0vO"
      "NQy4i+jqlmahmR0OlNdLqHv+AtGXZl8XSppuZo9WKYbjZrY5qUDS94HNpPdaX1elGBqKd9EzmNk2okczIRenfP4x"
      "4GCg3dcllT4zvhmYFqj/AzPblBFLzUk6h+hRZJLDwFcDzYvct5fNzH4D/C5QZXw8l2FA8QTPJyupJiR9GE/m+ESg"
      "3VhgJYCkNuDzgbr/ocAz9Bp7H+nd343AvUQDg4ltJY3ol6hO97dAWVp8Tc0TPJ+s2V+pU2nN7B7goUDbOZKuAu4k"
      "uRvb43ozO5ARR718MFC21syeBLamlI8DZlU/pEShJN7TdzxkIPAEz2dSRvn+jPKFRNMl06whmpGWZp2Zbcw4R11I"
      "mgK8PqV4H/Cr+PXawGFCXxDVFFpQ9UiNYqgpT/B8PpJR/lSo0MyeApYEqoSu3PuAGzPOX0+he+gNZnYifr0e6E6p"
      "NyuelttvJF1CNLCZ5u7+PH+9+Ch6gKThRIl5bUbVPM+k7wLmAm8vGEZHz2KSRhOP+oeeZfdetc1sj6TfApcl1BtB"
      "9BhrZYUhjZA0s+T9cKKFLzOIeglpF7SNjTavoFo8wSMdkvaWvB9FNP98KikDaCUeBzKnOcaLURYAfyb/8tcHzSzU"
      "ta23d5C+cmw38Ps+n60jOcEhSsBKE3ws+b5sS20GPlDheRuWJ3ikkllMS/IOzpjZvyR9DujMUf0AcH0FcdVC6N75"
      "R2bWt0u+AfgOySPu0yVdYGahke5q2ku06GSlmZ2s0Tlrzu/BK7O8jOfSqzj9ypZksZntKSOmmpA0FrgiUOW0noeZ"
      "Pcv/B92S1GqwbRcwx8xWDOTkBk/wcp0Avkh44CxRfFW7Fgj9Ym02s3vLjK1W5hJNuU3yT+CPKWWhW475kkKz+Krl"
      "fOBhSSvicZYByxO8mBPAT4EZZra03OemZvYP4Higyo5yjltjodHztYH/mweBtDXCE4nWa9dKB9Etw4Dl9+CRpzk9"
      "4U4STbPcD/wd+BPRlbWsrYYGknjWXdr0XIB3ZWxs8RLpV/92+szrL2CvmZ0LvavbziPqLS0ifabdQkkPm9kPyzxn"
      "Q/MEj7w7bbGJS9ROwp+9KlHJ/vpXShptZqGJQZni1X07gSWSthHdGqR1/78p6ScNuL6+Yt5Fd4XECzL687FSK6cu"
      "+ayYmT0A3BGoMoEG2x2nWjzBXVGXkj11t1L9scJsKeFNODr6ezZdPRTuohfdQ60J91xzYbV4lHWJpPPNLLRDbCFm"
      "dlDSctKXro4CFgO3VOucjcDvwQeXayS9oWCbrWb2LejdK+69gbp/IBqwzGsmcHbC5wa8n2jrqmpaBXwSeHlK+Y2S"
      "ljfwqr3CPMEHlynxvyJKB9PmkP5HGLqBq80s9596jnfLSVtI8yFJy6q5hNPMjkr6NtEchiRnEY24h9blNxW/B3dF"
      "hO6NtxRJ7ti6QNkk4M0Fj5dHJ+FddhZJSupVNKXSBH+ublFkq+iRiatcvMVx2kIRgPvLOOwjwL8D5VW/348fv4XW"
      "AoyhsZfnFlKa4LWa5F+ORo5tsGgn/TnyceDHRQ8Yd79De8jPldRa9Lg53E54l57F8Vz7pleS4A08k8dsTb1DcMHu"
      "+UMVDEyFuumjCS9oKUu8K+2qQJWxNP5Kvlx6B1DaOtUy8mDXVlBoV886sO0n1DJjx20WmrvtnEvQewV/osO6GNo9"
      "GxppyqZtZ2j3bE9u58pz2nziC2/TiGFDuq5Dmg9MJv/uI9XynOAvZnbfie6W1Z7czjnnnHPOOeecc84555xzzjnn"
      "CvgfvntiEgte/K8AAAAASUVORK5CYII=";
  // The view's size covers the joined literal but not its terminating null. A caller that needs a
  // C string can still use data(), since the storage ends in that null.
  return kLogo;
}

}  // namespace pylar::modes
